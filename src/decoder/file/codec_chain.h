/*
 * How a file is split among the codec libraries. Each library reads runs of
 * links of its own codec, and some runs it cannot read as one: links of
 * another codec (a Vorbis link, then an Opus link), a link that shares a
 * serial number with the link before it (two copies of one file, one after
 * the other: the library's open would take both for one link and count the
 * length of one), and FLAC links (libFLAC reads one link). So the file is
 * split into segments, each a run of links that one library reads whole,
 * and the segments are read one after the other, each through a file view
 * of its stretch (file_view.h).
 *
 * A link of a codec the reader does not open (Speex, or one whose headers
 * are missing) ends the file there: the segments before it play, as a
 * damaged page ends the stream.
 *
 * Two ways to split: a disk file is surveyed once at open, page by page
 * (surveyCodecSegments); a pipe is split as it is read (PageStream), each
 * library seeing only the pages of its own segment.
 */
#ifndef OGGVORBIS_FLT_CODEC_CHAIN_H
#define OGGVORBIS_FLT_CODEC_CHAIN_H

#include <windows.h>
#include <stdint.h>

#include <ogg/ogg.h>

/* The codec of a run of links: the library that reads it. */
enum SourceCodec { sourceNone = 0, sourceVorbis, sourceOpus, sourceFlac };

/* Most segments a file is read in: 2 MiB of records at
 * most. The stream of a file with more ends where the next would begin. */
enum { chainMaxSegments = 65536 };

/* A run of links that one codec library reads whole. */
struct ChainSegment {
  int64_t start;        /* byte of its first page */
  int64_t end;          /* byte after its last page (the last segment: the file's end) */
  SourceCodec codec;    /* the codec of its links */
  uint32_t serial;      /* the serial of the stream its library reads in its first link */
  int64_t lastGranule;  /* the last granule position on a page of that stream in the
                          segment; -1 when none is set */
  bool seeksMayMislead; /* a seek in the segment may land where no linear decode stands:
                           in one of its links that stream's granule positions go back
                           (the same audio twice, which a seek cannot tell apart), or a
                           page of it follows the one that ended it; or, in a FLAC segment,
                           a page holds the capture pattern past its start (a seek may find
                           a page inside it that no linear decode reads) */
};

/* The segments of a disk file, in order. */
struct ChainSurvey {
  ChainSegment *segments; /* LocalAlloc'd by surveyCodecSegments; freeChainSurvey */
  int32_t count;          /* segments found, at least 1 */
  int32_t capacity;       /* records segments has room for */
  int64_t firstPage;      /* offset of the file's first page */
  int64_t fileBytes;      /* the file's size */
};

/* Bytes from the start of a file within which its first Ogg page must
 * begin: what lies in front (a tag, a picture) is passed over. */
enum { firstPageSearchBytes = 1 << 20 };

/* Bytes from the start of a file within which libvorbisfile's own open
 * looks for the beginning of the first page (its CHUNKSIZE): a page that
 * begins at offset 65535 is found, one at 65536 is not. */
enum { libraryFirstPageSearchBytes = 65536 };

/* Fills survey with the segments of the file, read through the handle from
 * its start with libogg (pages whose checksums fail are passed over, as the
 * libraries pass them over). True when the first link is of a codec the
 * reader opens; the segments end before the first link that is not (or at
 * chainMaxSegments). Reads at offsets: no file pointer moves. On true the
 * caller owns survey->segments (freeChainSurvey); on false nothing is left
 * to free. */
bool surveyCodecSegments(HANDLE file, ChainSurvey *survey);

void freeChainSurvey(ChainSurvey *survey);

/* The serial numbers of one link's streams that are kept to be compared
 * with the next link's; a link of more streams than this is rare, and its
 * further serials are not compared. */
enum { trackedSerials = 16 };

/* What the pages seen so far say about the link being read. */
struct LinkTracker {
  bool inStartGroup;                /* the last page began a stream: the link's first pages */
  bool linkUnsettled;               /* a link has begun whose codec is not settled yet */
  int64_t linkStart;                /* where it begins (a byte offset of the caller's) */
  SourceCodec linkCodec;            /* its codec: that of its first stream of a known codec */
  uint32_t linkSerial;              /* the serial of that stream */
  bool sharesSerial;                /* one of its streams has a serial of the link before */
  uint32_t serials[trackedSerials]; /* its streams' serials */
  int32_t serialCount;
  uint32_t previousSerials[trackedSerials]; /* those of the link before */
  int32_t previousCount;
};

/* A pipe (or any handle that cannot seek) split into segments as it is
 * read. The pages of the segment being read are handed to its library by
 * readPageStream; at the first page of the next segment that library is
 * given the end of its file, and the next one reads on from there. LocalAlloc'd
 * by openPageStream, freed by closePageStream; the handle stays the caller's. */
struct PageStream {
  HANDLE file;           /* the pipe */
  ogg_sync_state sync;   /* libogg's page finder over the bytes read */
  LinkTracker tracker;   /* the link being read */
  unsigned char *held;   /* pages read and not yet handed over, whole; LocalAlloc'd */
  int32_t heldBytes;     /* bytes in held */
  int32_t heldCapacity;  /* bytes held can take */
  int32_t handedOut;     /* bytes of held already handed to a library */
  int32_t segmentStart;  /* where in held the segment being read begins; -1 once those
                             bytes are gone */
  int32_t segmentEnd;    /* where in held the next segment begins; -1: not seen yet */
  SourceCodec codec;     /* the codec of the segment being read */
  uint32_t serial;       /* the serial of the stream its library reads (FLAC) */
  SourceCodec nextCodec; /* the codec of the segment at segmentEnd */
  uint32_t nextSerial;   /* the serial its library reads */
  bool fileEnded;        /* the pipe has given its last byte */
  int64_t skippedBytes;  /* bytes passed over before the first page */
};

/* Reads the pipe up to the first link's settled codec. Null when no page
 * begins within firstPageSearchBytes, the first link is of no codec the
 * reader opens, or memory is short. */
PageStream *openPageStream(HANDLE file);

/* Up to `bytes` bytes of the pages of the segment being read; 0 at its end
 * (the end of the pipe or the next segment's first page). */
int32_t readPageStream(PageStream *stream, void *destination, int32_t bytes);

/* True when the segment being read has ended at the first page of another
 * segment of a codec the reader opens: the stream then moves on to it
 * (its codec and serial in stream->codec and stream->serial). */
bool advancePageStream(PageStream *stream);

/* Goes back to the start of the segment being read, for a library that
 * must read it again; false when its first bytes are no longer held. */
bool rewindPageStream(PageStream *stream);

void closePageStream(PageStream *stream);

#endif
