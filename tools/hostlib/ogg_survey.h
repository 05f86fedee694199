/*
 * What an Ogg file holds, read from its page headers by the host itself
 * (the module is not asked): the codec of its first stream, to tell a file
 * that is Ogg but not Vorbis from one that is not Ogg at all, how many
 * links a chained file has, and whether the pages are whole: a file cut
 * short, pages missing, pages damaged (the decoder skips such pages
 * without a word, so the host says it).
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

/* What the Vorbis identification header of the first link says. */
struct VorbisIdentification {
  bool present = false;       /* a whole identification header was read */
  int32_t sampleRate = 0;     /* Hz */
  int channels = 0;
  int32_t nominalBitrate = 0; /* bits per second as the file says; 0 or less: not set */
};

struct OggSurvey {
  OggContent content = oggNotOgg;
  int links = 0;         /* runs of beginning-of-stream pages: 1 for a plain file, more when chained */
  int64_t fileBytes = 0; /* size of the file */
  int64_t pages = 0;     /* pages found, whole or not */
  bool lastPageEndsStream = false; /* the last whole page carries the end-of-stream flag */
  bool endsInsidePage = false;     /* the file stops part way through a page */
  int64_t missingPages = 0;        /* pages missing from their stream's sequence (holes) */
  int64_t badChecksumPages = 0;    /* pages whose checksum does not match their bytes */
  VorbisIdentification identification; /* filled for Vorbis content only */
  int64_t lastGranule = -1; /* the last granule position set on a page of the first stream (its
                               serial number), in frames; -1 when none was */
  int64_t headerBytes = 0;  /* bytes of the first stream's pages up to the one where its third
                               packet (the last header) ends: what is not audio */
  int64_t chainFrames = -1; /* the frames of every link at the first link's rate: each link's
                               last granule position of its Vorbis, Opus or FLAC stream (less
                               an Opus link's pre-skip), resampled as the module resamples;
                               -1 when a link's length or rate cannot be told */
};

/* Reads the pages of an open file from its start (every page header, and
 * the first packet's start). False when it cannot be
 * read at all. */
bool surveyOggFile(FILE *file, OggSurvey *survey);

/* Opens path (UTF-8) through the input layer (shared with readers only)
 * and surveys it; false when it cannot be opened or is standard input. */
bool surveyOggPath(const std::string &path, OggSurvey *survey);

/* What is wrong with the pages of a surveyed Ogg Vorbis file, in one line
 * ("the file is truncated: ..."; several causes joined by "; "), or empty
 * when its pages are whole and end the stream. */
std::string oggDamageText(const OggSurvey &survey);

/* The same for the file at path; empty when it cannot be surveyed. */
std::string oggDamageOfPath(const std::string &path);

/* True for the formats the module opens: Ogg Vorbis, Ogg Opus, FLAC in Ogg. */
bool moduleOpensContent(OggContent content);

/* "Ogg Vorbis", "Ogg Opus", ..., "a damaged Ogg file", "not an Ogg file". */
const char *oggContentText(OggContent content);

#endif
