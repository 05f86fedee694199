/*
 * The source of a reader: the codec library that decodes the open file
 * (libvorbisfile, opusfile or libFLAC), behind one small interface. The
 * decode pipeline (decode_pipeline.h) asks it for the next step of floats and
 * for what the current link is; everything after that (channel mapping,
 * resampling, interleaving) is the pipeline's and knows no codec.
 *
 * Each codec's functions are in a file of its own (vorbis_source.cpp,
 * opus_source.cpp, flac_source.cpp); audio_source.cpp picks one at open and
 * passes every call on to it.
 */
#ifndef OGGVORBIS_FLT_AUDIO_SOURCE_H
#define OGGVORBIS_FLT_AUDIO_SOURCE_H

#include <windows.h>
#include <stdint.h>

#include <vorbis/vorbisfile.h>

#include "decoder/file_window.h"

struct OggOpusFile;
struct FlacSource;

enum SourceCodec { sourceNone = 0, sourceVorbis, sourceOpus, sourceFlac };

/* Floats a source's own step buffers hold (Opus, FLAC), all channels: one
 * step of 1024 frames of up to 4 channels, fewer frames of more. */
enum { sourceStepFloats = 4096 };

/* Most channels an Ogg stream of any of the three codecs can have. */
enum { sourceMaxChannels = 255 };

/* Most segments a file is read in (codec_chain.h): 2 MiB of records at
 * most. The stream of a file with more ends where the next would begin. */
enum { chainMaxSegments = 65536 };

/* A run of links that one codec library reads whole (codec_chain.h). */
struct ChainSegment {
  int64_t start;       /* byte of its first page */
  int64_t end;         /* byte after its last page (the last segment: the file's end) */
  SourceCodec codec;   /* the codec of its links */
  uint32_t serial;     /* the serial of the stream its library reads in its first link */
  int64_t lastGranule; /* the last granule position on a page of that stream in the
                          segment; -1 when none is set */
};

/* The segments of a disk file, in order. */
struct ChainSurvey {
  ChainSegment *segments; /* LocalAlloc'd by surveyCodecSegments; freeChainSurvey */
  int32_t count;          /* segments found, at least 1 */
  int32_t capacity;       /* records segments has room for */
  int64_t firstPage;      /* offset of the file's first page */
  int64_t fileBytes;      /* the file's size */
};

struct PageStream;
struct PositionalFile;

/* One step as a source gives it. */
struct SourceStep {
  const float *const *planes; /* one array per channel, +/-1.0 scale, in the Vorbis channel
                                 order for 1 to 8 channels (whatever the codec's own); valid
                                 until the source's next read or its close */
  int32_t frames;             /* frames in each array; 0 at the end of the stream;
                                 negative on a decoding error (lost data is passed over) */
  int32_t channels;           /* channels of the link the step belongs to */
  int32_t rate;               /* its sample rate in Hz */
  int32_t link;               /* its link number, 0 for the first */
};

/* What the description tells of one link. */
struct SourceLinkInfo {
  const char *formatName; /* first line of the description: "Ogg Vorbis", ... */
  const char *vendor;     /* the encoder's vendor string from the file; never null */
  int32_t rate;           /* sample rate in Hz */
  int32_t channels;       /* channel count */
  int32_t nominalBitrate; /* bits per second from the header; Vorbis only, else 0 */
  bool present;           /* false: the library knows no such link */
};

/* Lives inside the zero-filled OggReader; all zero is "nothing open". */
struct AudioSource {
  SourceCodec codec;
  HANDLE file;               /* the open file; owned by the source once opened */
  OggVorbis_File vorbisFile; /* codec sourceVorbis: libvorbisfile's state */
  OggOpusFile *opusFile;     /* codec sourceOpus: opusfile's state, freed by op_free */
  FlacSource *flac;          /* codec sourceFlac: LocalAlloc'd by the FLAC source */
  const float *planePointers[sourceMaxChannels]; /* Opus: what a step's planes point to */
  float stepInterleaved[sourceStepFloats];       /* Opus: op_read_float's output */
  float stepPlanes[sourceStepFloats];            /* Opus: the same, one channel after another */
  int32_t heldFrom;                              /* Opus: first frame of stepPlanes not yet given */
  int32_t heldCount;         /* Opus: frames of stepPlanes from heldFrom on not yet given */
  int32_t heldChannels;      /* Opus: channels of what stepPlanes holds */
  int32_t heldStride;        /* Opus: floats from one channel of stepPlanes to the next */
  int32_t heldLink;          /* Opus: the link it came from */
  int32_t emptyOpusChannels; /* Opus with no audio (opusFile null): the header's channels */
  char emptyOpusVendor[256]; /* and its vendor string, cut to fit */

  /* A file read segment by segment (codec_chain.h), through a window;
   * all zero otherwise. */
  bool chained;           /* read segment by segment */
  bool segmentOpen;       /* codec's library is open on `segment` */
  int32_t segmentCount;   /* segments of a disk file, 1 or more */
  int32_t segment;        /* the one being read */
  int32_t linkBase;       /* links of the segments before it */
  int64_t chainFrames;    /* frames of all segments at the first link's rate;
                                                  -1 when one of them is unknown */
  ChainSegment *segments; /* a disk file's: where each one is; owned, LocalAlloc'd */
  PageStream *pages;      /* a pipe's: split as it is read; owned */
  FileWindow window;      /* what the library of `segment` reads */
};

/* Opens the file of the Win32 handle: the file is split into segments
 * (codec_chain.h); a disk file of one segment that its library finds from
 * the file's start is opened by that library on the handle itself, anything
 * else segment by segment through a window. True on success,
 * and the source owns the handle from then on; false leaves the handle
 * open, at an undefined position, for the caller to close. */
bool openSource(AudioSource *source, HANDLE file);

/* The next step of at most maxFrames frames (maxFrames >= 1). */
SourceStep readSource(AudioSource *source, int32_t maxFrames);

/* Link number the library is reading. */
int32_t sourceCurrentLink(AudioSource *source);

/* Link `link`, or the current one for -1. */
SourceLinkInfo sourceLinkInfo(AudioSource *source, int32_t link);

/* Frames the whole stream delivers at its own rate, exactly (Opus, FLAC), or
 * -1 when the library can only give a duration (Vorbis: sourceSeconds). */
int64_t sourceTotalFrames(AudioSource *source);

/* Duration of all links in seconds, negative when unknown. */
double sourceSeconds(AudioSource *source);

/* Frees the library's state and closes the file. */
void closeSource(AudioSource *source);

/* Whether the source can have siblings: a disk file below 2 GiB that one
 * Ogg Vorbis or FLAC library opened on the handle itself (not a chain of
 * segments, not a pipe), which seeks; FLAC only of one block size. */
bool sourceHasSiblings(AudioSource *source);

/* A sibling of `original` (sourceHasSiblings) for another thread, in the
 * zero-filled `sibling`: the same codec's library on the original's handle,
 * read through `positional` (the caller's, at its own positions), which
 * can seek. True on success; the sibling's close (closeSource) leaves the
 * handle open. */
bool openSiblingSource(AudioSource *sibling, const AudioSource *original,
                       PositionalFile *positional);

/* A sibling's seek to frame `frame` of the whole stream, nothing of the
 * old position held; true when the library did. */
bool seekSource(AudioSource *sibling, int64_t frame);

/* The frame of the whole stream a sibling's library says the next step
 * starts at (granule positions for Vorbis, frame headers for FLAC); -1 when
 * it cannot say. */
int64_t sourceFramePosition(AudioSource *sibling);

/* Where in the stream a sibling stands, as the join check of parallel
 * decoding compares it (ogg_reader.h, decoderLandmark). Vorbis: the offset
 * just past the last page its library took a packet from, with how many of
 * the packets it holds it has not taken yet. FLAC: the sample
 * after the last frame libFLAC decoded, by that frame's header; libFLAC does
 * not say which page a frame came from (it refuses a decode position for
 * Ogg), and the numbers in the frame headers are the stream's own. */
int64_t sourceLandmark(AudioSource *sibling);

#endif
