/*
 * A decode pipeline of an open file for another thread: parallel decoding
 * (parallel_decode.h) decodes a file with several of these at once, each
 * over a sibling source (openSiblingSource) that reads the original's
 * handle at positions of its own, with the original pipeline's channels
 * and rate, so its bytes are those of the original's pipeline from the
 * same place.
 */
#ifndef OGGVORBIS_FLT_SIBLING_PIPELINE_H
#define OGGVORBIS_FLT_SIBLING_PIPELINE_H

#include <atomic>

#include "decoder/pipeline/decode_pipeline.h"

struct SiblingPipeline {
  DecodePipeline pipeline; /* over the sibling source, whose own view of the shared handle
                              keeps its position; the handle stays the original's */
};

/* A sibling of `original`, whose file framesPlannedForSiblings plans
 * (LocalAlloc'd, zero-filled). While *stopReads holds (its owner's; null:
 * never) it starts no further read of the file. Null when it cannot be
 * had. Owned by the caller until closeSiblingPipeline, which must come
 * before the original's close. */
SiblingPipeline *openSiblingPipeline(const DecodePipeline *original,
                                     const std::atomic<bool> *stopReads);
void closeSiblingPipeline(SiblingPipeline *sibling);

/* Hands a sibling to another owner, with that owner's stop flag. */
void setSiblingStopFlag(SiblingPipeline *sibling, const std::atomic<bool> *stopReads);

#endif
