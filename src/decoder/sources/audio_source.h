/*
 * The source of a reader: the codec library that decodes the open file
 * (libvorbisfile, opusfile or libFLAC), behind one small interface. The
 * decode pipeline (decode_pipeline.h) asks it for the next step of floats and
 * for what the current link is; everything after that (channel mapping,
 * resampling, interleaving) is the pipeline's and knows no codec.
 *
 * Each codec is one table of operations (SourceOperations) in a file of its
 * own (vorbis_source.cpp, opus_source.cpp, flac_source.cpp) with a state
 * record of its own; audio_source.cpp picks the table at open and passes
 * every call on through it. Adding a codec is one table and one file.
 */
#ifndef OGGVORBIS_FLT_AUDIO_SOURCE_H
#define OGGVORBIS_FLT_AUDIO_SOURCE_H

#include <windows.h>
#include <stdint.h>

#include <atomic>

#include "decoder/file/codec_chain.h"
#include "decoder/file/file_view.h"

/* Floats a source's own step buffers hold (Opus, FLAC), all channels: one
 * step of 1024 frames of up to 4 channels, fewer frames of more. */
enum { sourceStepFloats = 4096 };

/* Most channels an Ogg stream of any of the three codecs can have. */
enum { sourceMaxChannels = 255 };

struct PageStream;

/* One step as a source gives it. */
struct SourceStep {
  const float *const *planes; /* one array per channel, +/-1.0 scale, in the order of the
                                 table that gave it (sourceChannelOrder, asked after the
                                 read: a chain's next segment may have begun in it); valid
                                 until the source's next read or its close */
  int32_t frames;             /* frames in each array; 0 at the end of the stream;
                                 negative on a decoding error (lost data is passed over) */
  int32_t channels;           /* channels of the link the step belongs to */
  int32_t rate;               /* its sample rate in Hz */
  int32_t link;               /* its link number, 0 for the first */
};

/* What the description tells of one link. */
struct SourceLinkInfo {
  const char *formatName;   /* first line of the description: "Ogg Vorbis", ... */
  const char *vendor;       /* the encoder's vendor string from the file; never null */
  int32_t rate;             /* sample rate in Hz */
  int32_t channels;         /* channel count */
  int32_t nominalBitrate;   /* bits per second from the header; Vorbis only, else 0 */
  bool nominalBitrateKnown; /* the header carries a nominal bitrate (Vorbis): it describes
                               the link; else the file's size over its duration does */
  bool present;             /* false: the library knows no such link */
};

/* The order a source gives a step's channels in. */
enum SourceChannelOrder {
  vorbisChannelOrder = 0, /* the Vorbis order for 1 to 8 channels (Vorbis, Opus) */
  wavChannelOrder         /* WAV's, by ascending speaker bit (FLAC): the pipeline puts
                             it in the Vorbis order */
};

/* One codec's side of the source, as a table of its operations (one constant
 * table per codec: codec_sources.h). `state` is the record the table's open
 * allocated (LocalAlloc) for that codec's library; the source owns it until
 * the table's close frees it. Every operation is there: one a codec lacks
 * answers false or -1. */
struct SourceOperations {
  SourceChannelOrder channelOrder; /* the order of the channels of the steps it gives */
  bool sizedByDuration;            /* a file read by it whole gives its size as a duration
                                      (seconds) rather than frames: Vorbis */
  bool landmarkTellsPlaces;        /* its landmark is a place in the file, so two copies of
                                      the same audio in one stream stand at different ones
                                      (Vorbis); false: it is a position in the stream (FLAC),
                                      and such a stream has no siblings */
  /* Opens the codec's library on `view` (the source's, which outlives the
   * state). serial: the stream to read (FLAC; the others take the first),
   * lastGranule that stream's last granule position (-1 unknown), for a
   * header that carries no length. The state, or null on failure. */
  void *(*open)(FileView *view, uint32_t serial, int64_t lastGranule);
  /* The same codec's library for another thread on `view` (the sibling's
   * own view of the original's file), the original's state telling what
   * to read; null when it cannot be had or the codec has no siblings. */
  void *(*openSibling)(const void *original, FileView *view);
  SourceStep (*read)(void *state, int32_t maxFrames);    /* as readSource */
  SourceLinkInfo (*linkInfo)(void *state, int32_t link); /* link of the segment; -1: current */
  int32_t (*currentLink)(void *state);                   /* of the segment */
  int32_t (*linkCount)(void *state);                     /* links of the segment, at least 1 */
  int64_t (*linkFrames)(void *state, int32_t link);      /* one link's frames at its own rate,
                                                            -1 for all; -1 when unknown */
  double (*seconds)(void *state);                        /* all links; negative: unknown */
  bool (*seekable)(void *state);                         /* whether it can have siblings */
  bool (*seek)(void *state, int64_t frame);              /* as seekSource */
  int64_t (*tell)(void *state);                          /* as sourceFramePosition */
  int64_t (*landmark)(void *state);                      /* as sourceLandmark */
  void (*close)(void *state);                            /* frees the state */
};

/* Lives inside a zero-filled decode pipeline (decode_pipeline.h); all zero
 * is "nothing open". */
struct AudioSource {
  const SourceOperations *operations; /* the open codec's; null: nothing open */
  void *state;                        /* its library's record; owned, freed by its close */
  HANDLE file;                        /* the open file */
  bool ownsFile;        /* the source closes the file (a sibling's is its original's) */
  bool seeksMayMislead; /* the survey's word on the file (ChainSegment): siblings only
                           where the landmark tells places apart */
  FileView view;        /* what the library reads: the whole file, the segment being read, a pipe's
                    segment, or a sibling's own view of its original's file; open while
                    the source is */

  /* A file read segment by segment (codec_chain.h), each through the view;
   * all zero otherwise. */
  bool chained;           /* read segment by segment */
  int32_t segmentCount;   /* segments of a disk file, 1 or more */
  int32_t segment;        /* the one being read; its library is open when state is set */
  int32_t linkBase;       /* links of the segments before it */
  int64_t chainFrames;    /* frames of all segments at the first link's rate;
                             -1 when one of them is unknown */
  ChainSegment *segments; /* a disk file's: where each one is; owned, LocalAlloc'd */
  PageStream *pages;      /* a pipe's: split as it is read; owned */
};

/* Opens the file of the Win32 handle: the file is split into segments
 * (codec_chain.h); a disk file of one segment that its library finds from
 * the file's start is opened by that library on a view of the whole file,
 * anything else segment by segment, each through a view of its own
 * stretch. True on success, and the source owns the handle from then on;
 * false leaves the handle open for the caller to close. */
bool openSource(AudioSource *source, HANDLE file);

/* The next step of at most maxFrames frames (maxFrames >= 1). */
SourceStep readSource(AudioSource *source, int32_t maxFrames);

/* Link number the library is reading. */
int32_t sourceCurrentLink(AudioSource *source);

/* Link `link`, or the current one for -1. */
SourceLinkInfo sourceLinkInfo(AudioSource *source, int32_t link);

/* Links the library knows of: of a chain, those of the segments read so
 * far and the one being read; at least 1. */
int32_t sourceLinkCount(AudioSource *source);

/* Frames of link `link` at its own rate as the library's open learned
 * them (-1 for all links, as sourceTotalFrames but for Vorbis too); -1
 * when unknown. Only for a source that is not a chain. */
int64_t sourceLinkFrames(AudioSource *source, int32_t link);

/* The order of the channels of the steps the source gives. */
SourceChannelOrder sourceChannelOrder(const AudioSource *source);

/* Frames the whole stream delivers at its own rate, exactly (Opus, FLAC), or
 * -1 when the library can only give a duration (Vorbis: sourceSeconds). */
int64_t sourceTotalFrames(AudioSource *source);

/* Duration of all links in seconds, negative when unknown. */
double sourceSeconds(AudioSource *source);

/* Frees the library's state and closes the file (not a sibling's). */
void closeSource(AudioSource *source);

/* Whether the source can have siblings: a disk file below 2 GiB that one
 * Ogg Vorbis or FLAC library opened whole (not a chain of segments, not a
 * pipe), which seeks; FLAC only of one block size, and only where the
 * survey found nothing to mislead its seeks (ChainSegment::seeksMayMislead),
 * as its landmark cannot tell two copies of the same audio apart. */
bool sourceHasSiblings(AudioSource *source);

/* A sibling of `original` (sourceHasSiblings) for another thread, in the
 * zero-filled `sibling`: the same codec's library on a view of its own of
 * the original's file (reads at its own offsets, no lock), which can seek.
 * While *stopReads holds (its owner's; null: never) it starts no further
 * read. True on success; the sibling's close (closeSource) leaves the
 * handle open. */
bool openSiblingSource(AudioSource *sibling, const AudioSource *original,
                       const std::atomic<bool> *stopReads);

/* Hands a sibling to another owner, with that owner's stop flag. */
void setSourceStopFlag(AudioSource *sibling, const std::atomic<bool> *stopReads);

/* A sibling's seek to frame `frame` of the whole stream, nothing of the
 * old position held; true when the library did. */
bool seekSource(AudioSource *sibling, int64_t frame);

/* The frame of the whole stream a sibling's library says the next step
 * starts at (granule positions for Vorbis, frame headers for FLAC); -1 when
 * it cannot say. */
int64_t sourceFramePosition(AudioSource *sibling);

/* Where in the stream a sibling stands, as the join check of parallel
 * decoding compares it (decode_pipeline.h, pipelineLandmark). Vorbis: the offset
 * just past the last page its library took a packet from, with how many of
 * the packets it holds it has not taken yet. FLAC: the sample
 * after the last frame libFLAC decoded, by that frame's header; libFLAC does
 * not say which page a frame came from (it refuses a decode position for
 * Ogg), and the numbers in the frame headers are the stream's own. */
int64_t sourceLandmark(AudioSource *sibling);

#endif
