/*
 * The module's whole interface to the host: thirteen entry points, exported
 * by plain name at fixed ordinals (exports.def; ordinal 1 does not exist,
 * 11 to 13 are empty). This header is their manual: what each takes, what it
 * gives back, what it leaves behind when it fails and which calls may follow.
 * Each subsystem defines its own entry points; this is the one place where
 * all of them are declared.
 *
 * Rules for every entry point:
 *  - Calling convention: the Windows API's (WINAPI): one 32-bit stack slot
 *    per argument, the first nearest the return address, removed by the
 *    callee. A 16-bit value passed by value fills a whole slot, of which only
 *    the low 16 bits are read; through a pointer to a 16-bit variable exactly
 *    16 bits are read or written.
 *  - Texts are 8-bit (ANSI code page) and zero-terminated; a path goes
 *    unchanged to the ANSI file functions (CreateFileA).
 *  - Handles: an OggWriter or OggReader is the address of the module's own
 *    record, owned by the host from the open call that returns it until the
 *    matching close call, which releases it whatever it answers. Calls that
 *    take a handle trust it: never null, never closed, and no two calls on
 *    one handle at the same time (different handles may be used from
 *    different threads at once).
 *  - Calls without a handle (QueryCoolFilter, GetSuggestedSampleType,
 *    FilterUnderstandsFormat, FilterGetOptions, FilterOptions) may come in
 *    any order, any number of times, also while handles are open.
 *  - Failures show only in results (a null handle, 0, a short count, the
 *    unchanged settings word); no entry point shows a message or writes a log.
 *  - Floating point: every call leaves the caller's x87 and SSE state
 *    (control words and flags) as it found it, and computes in a fixed state
 *    of its own, so the bytes never depend on the host's (float_state.h).
 *  - Threads: an open handle may run worker threads of the module, only
 *    while a processor is spare in the module's budget (src/workers): a
 *    reader several, each decoding segments of the file ahead of the host
 *    (src/decoder/parallel/parallel_decode.h), a writer several, each analysing
 *    whole blocks of the stream ahead of the host, handed on in order
 *    (src/encoder/block_pipeline.h).
 *    A worker touches that handle's record only, keeps the module loaded
 *    while it lives, and has ended when the close returns.
 *    Besides counts of the open readers, writers and workers (to share the
 *    processors), the module keeps no state between calls.
 *
 * Saving:  [GetSuggestedSampleType] [FilterGetOptions] OpenFilterOutput,
 *          WriteFilterOutput any number of times, CloseFilterOutput once.
 * Opening: [FilterUnderstandsFormat] OpenFilterInput, then any mix of
 *          ReadFilterInput, FilterGetFileSize and FilterOptionsString,
 *          CloseFilterInput once.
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

/* Ordinal 2. Fills the host's FilterInfo record (at least 145 bytes, owned
 * by the host; offsets in filter_types.h) with the filter's name, home page,
 * type masks, capability flags 0x907, extension "OGG" and chunk size 8192.
 * Writes only those bytes and reads none. Returns 1154 (queryCoolFilterResult);
 * cannot fail, and gives the same bytes on every call. */
int32_t WINAPI QueryCoolFilter(void *filterInfo);

/* Ordinal 3. Creates the file at path (replacing one of that name) and
 * writes the stream's header pages into it.
 *   sampleRate     samples per second, as the encoder library accepts it
 *   bitsPerSample  8, 16, 24 or 32 (HostSample encodings, filter_types.h)
 *   channels       1 or 2
 *   ignored        not read
 *   chunkSize      receives the byte size of 1024 frames:
 *                  bitsPerSample * channels * 128
 *   settings       the SettingsWord the host keeps (0: every default), as
 *                  FilterGetOptions returns it; settings_word.h unpacks it
 * Returns the writer; the file stays open for writing (others may read it)
 * until CloseFilterOutput.
 * Returns null when the width or channel count has no conversion, the
 * encoder refuses the rate or the settings, the file cannot be created or
 * a header page cannot be written in full. Then nothing is left behind: no
 * record, no open file, *chunkSize untouched; a refused format or setting
 * leaves the disk untouched (an existing file of that name included), and
 * a file created before a header page failed is deleted again. */
OggWriter *WINAPI OpenFilterOutput(const char *path, int32_t sampleRate, uint16_t bitsPerSample,
                                   uint16_t channels, int32_t ignored, int32_t *chunkSize,
                                   SettingsWord settings);

/* Ordinal 4. Ends the stream (as WriteFilterOutput with 0 bytes, if the host
 * has not), writes the last pages, closes the file and releases the writer:
 * the handle is gone whatever the result. Returns 0 when every page and the
 * file's closing succeeded; 1 when a page could not be written (now or in an
 * earlier call) or the file could not be closed: the file then stays on
 * disk, incomplete, for the host to remove. */
int32_t WINAPI CloseFilterOutput(OggWriter *writer);

/* Ordinal 5. Feeds byteCount bytes of interleaved HostSample frames (in the
 * width and channel count of the open) to the encoder and appends every
 * finished page to the file. Calls may be of any size; the file does not
 * depend on how the host splits its audio. Bytes after the last whole frame
 * of a call are dropped, not kept for the next one.
 * Once a page could not be written (the stream is broken: nothing more is
 * written, and CloseFilterOutput will answer 1) or the stream has ended,
 * every call feeds nothing and returns 0. Before that:
 *   byteCount > 0 with at least one frame: returns byteCount, or 0 when a
 *     page of this call could not be written;
 *   byteCount == 0: ends the stream (samples may be null) and returns 0;
 *     CloseFilterOutput then has nothing more to end;
 *   byteCount < 0, or too few bytes for one frame: feeds nothing, does not
 *     end the stream, and returns byteCount as given. */
int32_t WINAPI WriteFilterOutput(OggWriter *writer, const void *samples, int32_t byteCount);

/* Ordinal 6. Opens an Ogg Vorbis, Ogg Opus or FLAC in Ogg file for decoding,
 * exclusively: while the reader holds it nobody else may open it, and a file
 * open elsewhere is refused. On success it writes
 *   *sampleRate     the first link's rate, in which the whole file is
 *                   delivered (later links at another rate are resampled;
 *                   one 32 or more times slower or faster ends the stream)
 *   *bitsPerSample  32 (16 bits written): the host receives floats
 *   *channels       the first link's channel count (16 bits written)
 *   *chunkSize      8192
 * and returns the reader, positioned at the first sample. ignored is not
 * read. Returns null when the file cannot be opened exclusively or the
 * library does not open it as one of these formats; then no output is
 * written and nothing is left behind (no record, no open file). */
OggReader *WINAPI OpenFilterInput(const char *path, int32_t *sampleRate, uint16_t *bitsPerSample,
                                  uint16_t *channels, int32_t ignored, int32_t *chunkSize);

/* Ordinal 7. Stops the reader's worker, closes the file and releases the
 * reader (decoded bytes not yet taken are dropped): the handle is gone and
 * the file may be opened again at once. Returns 0 (1 only if the record
 * could not be released). */
int32_t WINAPI CloseFilterInput(OggReader *reader);

/* Ordinal 8. Delivers the next decoded bytes into buffer: interleaved 32-bit
 * floats at the +/-32768.0 scale, channel 0 first, as one byte stream, so
 * any byteCount may be asked for (a float split between calls continues in
 * the next) and the bytes do not depend on the sizes asked. Returns the
 * number of bytes written, 0 to byteCount; fewer than asked only at the end
 * of the stream (0 from then on) or where the decoder meets damage it
 * cannot pass. byteCount <= 0 writes nothing and returns 0. Never writes
 * past byteCount bytes. */
int32_t WINAPI ReadFilterInput(OggReader *reader, void *buffer, int32_t byteCount);

/* Ordinal 9. 1 when path names an Ogg Vorbis, Ogg Opus or FLAC in Ogg file
 * that begins with an Ogg page and opens completely, else 0 (also for a
 * null or empty path, and for a file a reader holds open). Keeps nothing
 * and leaves no file open, whatever the answer. */
int32_t WINAPI FilterUnderstandsFormat(const char *path);

/* Ordinal 10. Suggests the sample type for saving: writes 0 into *sampleRate
 * (32 bits) and *bitsPerSample (16 bits) without reading them, and reads
 * *channels as a signed 16-bit count: more than 2 becomes 2 (the most
 * OpenFilterOutput takes), anything else 0. Cannot fail. */
void WINAPI GetSuggestedSampleType(int32_t *sampleRate, uint16_t *bitsPerSample,
                                   uint16_t *channels);

/* Ordinal 14. Shows the encoder settings dialog (template 102 of instance,
 * which the host passes: the module's own instance handle) modally, owned by
 * parent, starting from settings. The host has registered the trackbar and
 * up-down window classes. The three ignored values are not read. Returns
 * the word the user confirmed with OK (packed afresh, so it may differ in
 * unused bits from the one given), or settings unchanged when the user
 * cancels or the dialog cannot be shown. The module keeps no copy: the host
 * stores the word and passes it to OpenFilterOutput. */
SettingsWord WINAPI FilterGetOptions(HWND parent, HINSTANCE instance, int32_t ignored1,
                                     int32_t ignored2, int32_t ignored3, SettingsWord settings);

/* Ordinal 15. Ignores its argument and returns 0 (also the SettingsWord of
 * every default). */
int32_t WINAPI FilterOptions(int32_t ignored);

/* Ordinal 16. The decoded size of the whole file in bytes: the duration of
 * all links at the rate and channel count that OpenFilterInput reported,
 * as 32-bit floats, truncated (it may fall one byte short). 0 when the
 * duration is not known (a pipe, or a file of 2 GiB or more, read as a
 * stream); 0x7FFFFFFF when the size does not fit 32 bits. Reads nothing of
 * the file and does not move the reading position; the same answer before
 * and after reading. */
int32_t WINAPI FilterGetFileSize(OggReader *reader);

/* Ordinal 17. Writes a description of the link being read into text (a
 * buffer of the host, at least 1024 bytes): the format's name, then
 * "Average bitrate: N kbps", then the encoder's vendor text, on three lines,
 * zero-terminated within 1024 bytes (a long vendor text is cut). An empty
 * text when the link has no description. Does not move the reading
 * position. Returns 0. */
int32_t WINAPI FilterOptionsString(OggReader *reader, char *text);

#ifdef __cplusplus
}
#endif

#endif
