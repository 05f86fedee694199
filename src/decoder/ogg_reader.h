/*
 * The reader's per-file record. OpenFilterInput allocates it zero-filled
 * with LocalAlloc and CloseFilterInput frees it; the host holds it as an
 * opaque handle in between. The probe and file information read its
 * vorbisFile, between holdReaderDecoder and releaseReaderDecoder.
 */
#ifndef OGGVORBIS_FLT_OGG_READER_H
#define OGGVORBIS_FLT_OGG_READER_H

#include <vorbis/vorbisfile.h>

#include "decoder/channel_layout.h"
#include "decoder/decode_step.h"
#include "decoder/link_resampler.h"
#include "host/entry_points.h"

struct DecodeAhead;

/* While a worker decodes ahead (ahead not null) it alone uses vorbisFile,
 * decodeBuffer, channelMap and linkResampler; the host's side then delivers
 * from the worker's queue. */
struct OggReader {
  OggVorbis_File vorbisFile;               /* decoder state; owns the file handle once open */
  float decodeBuffer[decodeBufferFloats];  /* the last step decoded on the host's thread */
  int32_t carryOffset;                     /* byte offset of the first byte not yet delivered */
  int32_t carryCount;                      /* bytes from carryOffset on not yet delivered */
  int32_t channels;                        /* channel count reported at open; never changes */
  int32_t rate;                            /* sample rate reported at open: every link is delivered at it */
  ChannelMap channelMap;                   /* a link's channels onto the first link's layout */
  LinkResampler linkResampler;             /* links at another rate */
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
