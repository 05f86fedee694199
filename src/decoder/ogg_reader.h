/*
 * The reader's per-file record. OpenFilterInput allocates it zero-filled
 * with LocalAlloc and CloseFilterInput frees it; the host holds it as an
 * opaque handle in between. The file information reads its source. How a
 * sample goes from the file to the host's buffer: decode_pipeline.h.
 *
 * The same record serves as a decoder of the file for another thread
 * (openSiblingDecoder): parallel decoding (parallel_decode.h) decodes
 * with such siblings and never touches the host's record's source.
 */
#ifndef OGGVORBIS_FLT_OGG_READER_H
#define OGGVORBIS_FLT_OGG_READER_H

#include <atomic>

#include "decoder/audio_source.h"
#include "decoder/channel_layout.h"
#include "decoder/decode_pipeline.h"
#include "decoder/link_resampler.h"
#include "host/entry_points.h"

struct ParallelDecode;

struct OggReader {
  AudioSource source;                     /* the codec library's state; owns the file handle once
                                              open (a sibling's reads the owner's handle) */
  float decodeBuffer[decodeBufferFloats]; /* the last step decoded into the record */
  int32_t carryOffset;                    /* byte offset of the first byte not yet delivered */
  int32_t carryCount;                     /* bytes from carryOffset on not yet delivered */
  int32_t channels;                       /* channel count reported at open; never changes */
  int32_t rate;                /* sample rate reported at open: every link is delivered at it */
  LinkResampler linkResampler; /* links at another rate */
  float mappedSamples[decodeBufferFloats]; /* a step of a link with another channel count, mapped */
  float *mappedPlanes[sourceMaxChannels];  /* the channels' arrays in mappedSamples */
  ChannelMap channelMap;                   /* how the last such link was mapped (zero: none yet) */
  int64_t fileBytes;                       /* the file's size at open (0 if unknown): for the
                                              average bitrate of Opus and FLAC */
  ParallelDecode *parallel;                /* the host's record only: decoding on several threads,
                                              from the first read on; null: the source decodes */
  bool decodingChosen;                     /* the host's record: the first read has decided
                                              whether threads decode */
};

/* Delivers up to byteCount bytes of the decoded stream from the record's
 * own source through the decode pipeline: leftovers of the last step
 * first, then new steps. Returns the bytes delivered; fewer than asked at
 * the end of the stream or on a decoding error. The reader's whole read
 * when no threads decode. */
int32_t readDecoded(OggReader *decoder, unsigned char *destination, int32_t byteCount);

/* Frames the reader's file plans for decoding on several threads: the
 * whole stream's length as the library's open learned it, for a file whose
 * source can have siblings (audio_source.h: one seekable Ogg Vorbis file
 * whose links all have the reader's rate and channel count, so that a step
 * passes the pipeline's channel and rate stages untouched, or one FLAC in
 * Ogg stream, its length from the header or its last granule position); 0
 * for every other file (Opus, chains of segments, pipes and files of 2 GiB
 * or more), which decodes on the host's thread. The plan is the library's:
 * a file may decode to more or fewer frames. */
int64_t framesPlannedForSiblings(OggReader *reader);

/* The position of the reader's own handle, and putting it back. Every
 * source reads at offsets of its own file view, so no reader depends on
 * the handle's file pointer: the position is always 0 and putting it back
 * does nothing. */
int64_t readerFilePosition(const OggReader *reader);
void restoreReaderFilePosition(OggReader *reader, int64_t position);

/* The link of the planned stream that frame `frame` belongs to, by the
 * library's plan (the last link for frames beyond it). */
int32_t plannedLinkOfFrame(OggReader *reader, int64_t frame);

/* A decoder of the reader's file for another thread: its own record
 * (LocalAlloc, zero-filled) whose source, of the reader's codec, reads the
 * reader's handle at its own positions (a file view, no lock), the
 * reader's channels and rate. While *stopReads holds (its owner's; null: never) the decoder
 * starts no further read of the file. Null when it cannot be had. Owned by
 * the caller until closeSiblingDecoder, which must come before the
 * reader's close. Only for files framesPlannedForSiblings plans. */
OggReader *openSiblingDecoder(const OggReader *reader, const std::atomic<bool> *stopReads);
void closeSiblingDecoder(OggReader *sibling);

/* Hands a sibling to another owner, with that owner's stop flag. */
void setSiblingStopFlag(OggReader *sibling, const std::atomic<bool> *stopReads);

/* Moves a sibling to frame `frame` of the whole stream (all links), with
 * nothing left over; true when the library did. */
bool seekDecoder(OggReader *sibling, int64_t frame);

/* Where in the file a sibling is (sourceLandmark): for Vorbis the offset
 * just past the last page its library took a packet from, for FLAC the end
 * of the last FLAC frame decoded, by its header's numbering. Two decoders
 * that have delivered the same frames of the same packets stand at the
 * same landmark whether they got there from the start or by a seek; a seek
 * that landed in another place with the same audio (a file of two copies of one stream sharing their
 * serial number, for instance) stands elsewhere. */
int64_t decoderLandmark(OggReader *sibling);

/* The frame of the whole stream the sibling's library says it is at
 * (granule positions, counted over the links); -1 when it cannot say. */
int64_t decoderFrame(OggReader *sibling);

/* The link the sibling is reading. */
int32_t decoderLink(OggReader *sibling);

#endif
