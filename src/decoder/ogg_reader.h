/*
 * The reader's per-file record. OpenFilterInput allocates it zero-filled
 * with LocalAlloc and CloseFilterInput frees it; the host holds it as an
 * opaque handle in between. The file information reads its vorbisFile.
 *
 * The same record serves as a decoder of the file for another thread
 * (openSiblingDecoder): parallel decoding (parallel_decode.h) decodes
 * with such siblings and never touches the host's record's decoder.
 */
#ifndef OGGVORBIS_FLT_OGG_READER_H
#define OGGVORBIS_FLT_OGG_READER_H

#include <vorbis/vorbisfile.h>

#include "decoder/decode_step.h"
#include "decoder/link_resampler.h"
#include "decoder/win32_callbacks.h"
#include "host/entry_points.h"

struct ParallelDecode;

struct OggReader {
  OggVorbis_File vorbisFile;               /* decoder state; owns the file handle once open
                                              (a sibling's reads the owner's handle) */
  float decodeBuffer[decodeBufferFloats];  /* the last step decoded into the record */
  int32_t carryOffset;                     /* byte offset of the first byte not yet delivered */
  int32_t carryCount;                      /* bytes from carryOffset on not yet delivered */
  int32_t channels;                        /* channel count reported at open; never changes */
  int32_t rate;                            /* sample rate reported at open: every link is delivered at it */
  LinkResampler linkResampler;             /* links at another rate, mono links in stereo */
  ParallelDecode *parallel;                /* the host's record only: decoding on several threads,
                                              from the first read on; null: vorbisFile decodes */
  bool decodingChosen;                     /* the host's record: the first read has decided
                                              whether threads decode */
  PositionalFile positionalSource;         /* a sibling only: its own position in the shared handle */
};

/* Delivers up to byteCount bytes of the decoded stream from the record's
 * own decoder: leftovers of the last step first, then new steps. Returns
 * the bytes delivered; fewer than asked at the end of the stream or on a
 * decoding error. The reader's whole read when no threads decode. */
int32_t readDecoded(OggReader *decoder, unsigned char *destination, int32_t byteCount);

/* A decoder of the reader's file for another thread: its own record
 * (LocalAlloc, zero-filled) whose vorbisFile reads the reader's handle at
 * its own positions; the reader's channels and rate. Null when it cannot
 * be had. Owned by the caller until closeSiblingDecoder, which must come
 * before the reader's close. Only for files the reader opened seekable. */
OggReader *openSiblingDecoder(const OggReader *reader);
void closeSiblingDecoder(OggReader *sibling);

/* Moves a sibling to frame `frame` of the whole stream (all links), with
 * nothing left over; true when the library did. */
bool seekDecoder(OggReader *sibling, ogg_int64_t frame);

#endif
