/*
 * The writer's per-file record. OpenFilterOutput allocates it zero-filled
 * with LocalAlloc and owns it until it returns it to the host as an opaque
 * handle; CloseFilterOutput (or a failing OpenFilterOutput) frees it with
 * LocalFree. All codec state of one output file lives here and nowhere else.
 */
#ifndef OGGVORBIS_FLT_OGG_WRITER_H
#define OGGVORBIS_FLT_OGG_WRITER_H

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include "encoder/block_pipeline.h"
#include "host/entry_points.h"

struct OggWriter {
  ogg_stream_state stream;   /* the one logical Ogg stream of the file */
  ogg_page page;             /* the page last taken from stream; written out at once */
  ogg_packet packet;         /* the audio packet last taken from the bitrate manager */
  vorbis_info info;          /* encoder configuration */
  vorbis_comment comment;    /* comment set; never given a user comment */
  vorbis_dsp_state dspState; /* analysis state */
  vorbis_block block;        /* working block of the analysis on the host's thread alone */
  HANDLE file;               /* the output file, open for writing from open to close */
  int32_t channels;          /* channel count handed to the encoder set-up: 1 or 2 */
  int32_t bitsPerSample;     /* the host's sample width: 8, 16, 24 or 32 */
  bool streamEnded;          /* the encoder was told the stream has ended */
  bool pageWriteFailed;      /* a page could not be written in full; from then
                               on nothing more is fed or written */
  BlockPipeline pipeline;    /* the blocks in flight and the save's workers;
                               detached once the stream has ended or failed */
};

#endif
