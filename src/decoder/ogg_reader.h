/*
 * The reader's per-file record. OpenFilterInput allocates it zero-filled
 * with LocalAlloc and CloseFilterInput frees it; the host holds it as an
 * opaque handle in between. The file information reads its source, between
 * holdReaderDecoder and releaseReaderDecoder. How a sample goes from the
 * file to the host's buffer: decode_pipeline.h.
 */
#ifndef OGGVORBIS_FLT_OGG_READER_H
#define OGGVORBIS_FLT_OGG_READER_H

#include "decoder/audio_source.h"
#include "decoder/channel_layout.h"
#include "decoder/decode_pipeline.h"
#include "decoder/link_resampler.h"
#include "host/entry_points.h"

struct DecodeAhead;

/* While a worker decodes ahead (ahead not null) it alone uses source,
 * decodeBuffer, mappedSamples and linkResampler; the host's side then
 * delivers from the worker's queue. */
struct OggReader {
  AudioSource source;                      /* the codec library's state; owns the file handle once open */
  float decodeBuffer[decodeBufferFloats];  /* the last step decoded on the host's thread */
  int32_t carryOffset;                     /* byte offset of the first byte not yet delivered */
  int32_t carryCount;                      /* bytes from carryOffset on not yet delivered */
  int32_t channels;                        /* channel count reported at open; never changes */
  int32_t rate;                            /* sample rate reported at open: every link is delivered at it */
  LinkResampler linkResampler;             /* links at another rate */
  float mappedSamples[decodeBufferFloats]; /* a step of a link with another channel count, mapped */
  float *mappedPlanes[sourceMaxChannels];  /* the channels' arrays in mappedSamples */
  ChannelMap channelMap;                   /* how the last such link was mapped (zero: none yet) */
  int64_t fileBytes;                       /* the file's size at open (0 if unknown): for the
                                              average bitrate of Opus and FLAC */
  const unsigned char *carrySource;        /* the step being delivered: decodeBuffer or the worker's */
  DecodeAhead *ahead;                      /* the worker decoding ahead; null: the host's thread decodes */
  int32_t hostLink;                        /* while a worker is ahead: the link of the step the host
                                              took last (0 before the first), which the description
                                              answers for; the library may be links further on */
};

/* While held, nothing but the caller touches reader->vorbisFile. */
void holdReaderDecoder(OggReader *reader);
void releaseReaderDecoder(OggReader *reader);

#endif
