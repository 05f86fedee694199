/*
 * The reader's per-file record. OpenFilterInput allocates it zero-filled
 * with LocalAlloc and CloseFilterInput frees it; the host holds it as an
 * opaque handle in between. How a sample goes from the file to the host's
 * buffer: decode_pipeline.h.
 *
 * The reader is its pipeline over the file it opened and, from the first
 * read on, where that pays, a parallel decoding of the file
 * (parallel_decode.h), which decodes with pipelines of its own and leaves
 * the reader's pipeline as it was. The file information (stream_info.cpp)
 * reads the reader's pipeline.
 */
#ifndef OGGVORBIS_FLT_OGG_READER_H
#define OGGVORBIS_FLT_OGG_READER_H

#include "decoder/pipeline/decode_pipeline.h"
#include "decoder/parallel/parallel_decode.h"
#include "host/entry_points.h"

struct OggReader {
  DecodePipeline pipeline;  /* over the file; owns its handle. From the first read on, where
                               threads decode, only read, and its `link` is set by them: the
                               link of the last frame the host took */
  ParallelDecode *parallel; /* decoding on several threads, from the first read on; null: the
                               pipeline decodes. Owned */
  int64_t fileBytes;        /* the file's size at open (0 if unknown): for the average bitrate of
                               Opus and FLAC */
  bool decodingChosen;      /* the first read has decided whether threads decode */
};

/* The link the host is reading: that of the last frame delivered (the
 * first link before the first read). */
int32_t readerLink(const OggReader *reader);

/* What the reader's parallel decoding has done so far (all 0 without it). */
ParallelDecodeCounts parallelDecodeCounts(const OggReader *reader);

#endif
