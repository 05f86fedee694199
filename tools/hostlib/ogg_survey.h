/*
 * What an Ogg file holds, read from its page headers by the host itself
 * (the module is not asked): the codec of the audio stream the module
 * decodes, to tell a file that is Ogg but of another codec from one that is
 * not Ogg at all, how many links a chained file has, how many of its bytes
 * are that stream's audio, and whether the pages are whole: a file cut
 * short, pages missing, pages damaged, a link the module cannot play (the
 * decoder skips such pages, or stops there, without a word, so the host
 * says it).
 *
 * The stream decoded in a link is its first stream of a codec the module
 * opens (Vorbis, Opus, FLAC), in the order of the link's first pages, as
 * the module picks it: a video's Theora stream and a Skeleton stream are
 * passed over, and so are their pages here.
 */
#ifndef OVF_HOSTLIB_OGG_SURVEY_H
#define OVF_HOSTLIB_OGG_SURVEY_H

#include <stdint.h>
#include <stdio.h>

#include <string>

enum OggContent {
  oggNotOgg,  /* no Ogg page begins in the first 64 KiB */
  oggDamaged, /* an Ogg capture pattern, but no page that starts a stream */
  oggVorbis,
  oggOpus,
  oggFlac,
  oggSpeex,
  oggTheora,
  oggSkeleton,
  oggOtherCodec /* Ogg pages, first packet of no codec known here */
};

/* What the Vorbis identification header of the first link says. */
struct VorbisIdentification {
  bool present = false;   /* a whole identification header was read */
  int32_t sampleRate = 0; /* Hz */
  int channels = 0;
  int32_t nominalBitrate = 0; /* bits per second as the file says; 0 or less: not set */
};

/* What the Opus identification header (OpusHead) of the first link says. */
struct OpusIdentification {
  bool present = false; /* the fixed part of the header was read */
  int version = 0;      /* the library reads versions 0 to 15 */
  int channels = 0;
  int preSkip = 0;       /* frames at 48 kHz dropped from the start of the decode */
  int mappingFamily = 0; /* 0 and 1 are read; 255 (channels of no named position) is not */
};

struct OggSurvey {
  OggContent content = oggNotOgg; /* the first link's decoded stream; when the link holds no codec
                                     the module opens, the codec of its first stream */
  OggContent firstStreamContent = oggNotOgg; /* the file's first stream (Theora in a video) */
  int firstLinkStreams = 0; /* streams that begin the first link: more than 1 when multiplexed */
  int links = 0; /* runs of beginning-of-stream pages: 1 for a plain file, more when chained */
  int64_t fileBytes = 0;        /* size of the file */
  int64_t pages = 0;            /* pages found, whole or not */
  bool audioEnds = false;       /* the last link's decoded stream has its end-of-stream page */
  bool endsInsidePage = false;  /* the file stops part way through a page */
  int64_t missingPages = 0;     /* pages missing from a decoded stream's sequence (holes) */
  int64_t badChecksumPages = 0; /* pages whose checksum does not match their bytes, but for
                                   those of a stream that is not decoded (video) */
  int unplayableLink = 0;       /* the first link after the first that holds no codec the module
                                  opens (1 is the first link); 0 when there is none */
  OggContent unplayableContent = oggNotOgg; /* that link's first stream */
  VorbisIdentification identification;      /* the first link's decoded stream, when Vorbis */
  OpusIdentification opus;                  /* the first link's decoded stream, when Opus */
  int64_t lastGranule = -1;     /* the last granule position set on a page of the first link's
                               decoded stream, in frames; -1 when none was */
  int64_t headerBytes = 0;      /* bytes of the decoded streams' pages that come before the page on
                               which their first audio packet begins: what is not audio */
  int64_t audioBytes = 0;       /* bytes of the decoded streams' pages from that page on */
  int64_t otherStreamBytes = 0; /* bytes of the pages of streams that are not decoded */
  int64_t chainFrames = -1;     /* the frames of every link at the first link's rate: each link's
                               last granule position of its decoded stream (less an Opus
                               link's pre-skip), resampled as the module resamples; -1 when
                               a link's length or rate cannot be told */
};

/* Reads the pages of an open file from its start (every page header, and
 * the first bytes of each header packet). False when it cannot be read at
 * all. */
bool surveyOggFile(FILE *file, OggSurvey *survey);

/* Opens path (UTF-8) through the input layer (shared with readers only)
 * and surveys it; false when it cannot be opened or is standard input. */
bool surveyOggPath(const std::string &path, OggSurvey *survey);

/* What is wrong with the pages of a surveyed file of a format the module
 * opens, in one line ("the file is truncated: ..."; several causes joined
 * by "; "), or empty when its audio pages are whole and end the stream. */
std::string oggDamageText(const OggSurvey &survey);

/* The same for the file at path; empty when it cannot be surveyed. */
std::string oggDamageOfPath(const std::string &path);

/* True for the formats the module opens: Ogg Vorbis, Ogg Opus, FLAC in Ogg. */
bool moduleOpensContent(OggContent content);

/* "Ogg Vorbis", "Ogg Opus", ..., "a damaged Ogg file", "not an Ogg file". */
const char *oggContentText(OggContent content);

/* What a file that the module refused is, as far as its pages tell. */
struct OggRefusal {
  std::string what;         /* "Ogg Vorbis", "Ogg Theora", "Ogg Opus of channel mapping family 255",
                       "not an Ogg file", ... */
  bool damaged = false;     /* of a format the module opens (what names it): damaged, or beyond
                               what the library reads */
  bool otherFormat = false; /* Ogg of a codec, or of a variant of one, that the module does
                               not open */
};
OggRefusal oggRefusalOf(const OggSurvey &survey);

#endif
