/* Packing and unpacking of the SettingsWord. Pure functions, any thread. */
#ifndef OGGVORBIS_FLT_SETTINGS_WORD_H
#define OGGVORBIS_FLT_SETTINGS_WORD_H

#include "filter_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills every field of *settings from word. Every word is valid. */
void unpackSettings(SettingsWord word, EncoderSettings *settings);

/* Packs *settings into a word: never 0 for the three modes, 0 for any other
 * mode value. Abr bitrates are limited to abrBitrateLimit kbps. */
SettingsWord packSettings(const EncoderSettings *settings);

/* The quality handed to the Vorbis encoder library for a slider position:
 * p * 0.001 - 0.2 in double precision, rounded to single. */
float libraryQualityOfPosition(uint32_t qualityPosition);

#ifdef __cplusplus
}
#endif

#endif
