/*
 * The module's whole interface to the host: thirteen entry points, exported
 * by plain name at fixed ordinals (see exports.def). Every one uses the
 * Windows API convention: one 32-bit stack slot per argument, removed by the
 * callee. A 16-bit value passed by value fills a whole slot, of which only
 * the low 16 bits are read.
 *
 * Each subsystem defines its own entry points; this header is the one place
 * where all of them are declared.
 */
#ifndef OGGVORBIS_FLT_ENTRY_POINTS_H
#define OGGVORBIS_FLT_ENTRY_POINTS_H

#include <windows.h>
#include <stdint.h>

#include "filter_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque to the host; defined by the writer and the reader. */
typedef struct OggWriter OggWriter;
typedef struct OggReader OggReader;

/* Ordinal 2: fills the host's FilterInfo record; returns 1154. */
int32_t WINAPI QueryCoolFilter(void *filterInfo);

/* Ordinal 3: creates an Ogg Vorbis file; null on failure. */
OggWriter *WINAPI OpenFilterOutput(const char *path, int32_t sampleRate,
                                   uint16_t bitsPerSample, uint16_t channels,
                                   int32_t ignored, int32_t *chunkSize,
                                   SettingsWord settings);

/* Ordinal 4: ends the stream and releases the writer. */
int32_t WINAPI CloseFilterOutput(OggWriter *writer);

/* Ordinal 5: feeds interleaved HostSample bytes to the encoder. */
int32_t WINAPI WriteFilterOutput(OggWriter *writer, const void *samples,
                                 int32_t byteCount);

/* Ordinal 6: opens an Ogg Vorbis file exclusively; null on failure. */
OggReader *WINAPI OpenFilterInput(const char *path, int32_t *sampleRate,
                                  uint16_t *bitsPerSample, uint16_t *channels,
                                  int32_t ignored, int32_t *chunkSize);

/* Ordinal 7: releases the reader and closes its file. */
int32_t WINAPI CloseFilterInput(OggReader *reader);

/* Ordinal 8: delivers decoded 32-bit floats at the +/-32768.0 scale. */
int32_t WINAPI ReadFilterInput(OggReader *reader, void *buffer,
                               int32_t byteCount);

/* Ordinal 9: 1 if path is an Ogg Vorbis file that opens, else 0. */
int32_t WINAPI FilterUnderstandsFormat(const char *path);

/* Ordinal 10: suggests the host's sample type for saving. */
void WINAPI GetSuggestedSampleType(int32_t *sampleRate,
                                   uint16_t *bitsPerSample,
                                   uint16_t *channels);

/* Ordinal 14: shows the encoder settings dialog; returns the new word, or
 * the given one when cancelled or when the dialog cannot be shown. */
SettingsWord WINAPI FilterGetOptions(HWND parent, HINSTANCE instance,
                                     int32_t ignored1, int32_t ignored2,
                                     int32_t ignored3, SettingsWord settings);

/* Ordinal 15: ignores its argument and returns 0. */
int32_t WINAPI FilterOptions(int32_t ignored);

/* Ordinal 16: decoded size of the whole stream in bytes, 0 if unknown. */
int32_t WINAPI FilterGetFileSize(OggReader *reader);

/* Ordinal 17: writes a three-line description into text; returns 0. */
int32_t WINAPI FilterOptionsString(OggReader *reader, char *text);

#ifdef __cplusplus
}
#endif

#endif
