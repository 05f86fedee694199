/*
 * What an Ogg file holds, read from its page headers by the host itself
 * (the module is not asked): the codec of its first stream, to tell a file
 * that is Ogg but not Vorbis from one that is not Ogg at all, and how many
 * links a chained file has.
 */
#ifndef OVF_HOSTLIB_OGG_SURVEY_H
#define OVF_HOSTLIB_OGG_SURVEY_H

#include <stdint.h>
#include <stdio.h>

#include <string>

enum OggContent {
  oggNotOgg,     /* no Ogg page in the first 64 KiB */
  oggDamaged,    /* an Ogg capture pattern, but no page that starts a stream */
  oggVorbis,
  oggOpus,
  oggFlac,
  oggSpeex,
  oggTheora,
  oggOtherCodec  /* Ogg pages, first packet of no codec known here */
};

struct OggSurvey {
  OggContent content = oggNotOgg;
  int links = 0;         /* runs of beginning-of-stream pages: 1 for a plain file, more when chained */
  int64_t fileBytes = 0; /* size of the file */
};

/* Reads the pages of an open file from its start. False when it cannot be
 * read at all. */
bool surveyOggFile(FILE *file, OggSurvey *survey);

/* Opens path (UTF-8) through the input layer (shared with readers only)
 * and surveys it; false when it cannot be opened or is standard input. */
bool surveyOggPath(const std::string &path, OggSurvey *survey);

/* True for the formats the module opens: Ogg Vorbis, Ogg Opus, FLAC in Ogg. */
bool moduleOpensContent(OggContent content);

/* "Ogg Vorbis", "Ogg Opus", ..., "a damaged Ogg file", "not an Ogg file". */
const char *oggContentText(OggContent content);

#endif
