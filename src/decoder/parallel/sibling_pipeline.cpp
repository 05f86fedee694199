/*
 * Allocates, opens and closes a pipeline that shares another's file, and lets its stop flag be
 * replaced when ownership moves.
 */
#include "decoder/parallel/sibling_pipeline.h"

SiblingPipeline *openSiblingPipeline(const DecodePipeline *original,
                                     const std::atomic<bool> *stopReads) {
  SiblingPipeline *sibling =
      static_cast<SiblingPipeline *>(LocalAlloc(LMEM_ZEROINIT, sizeof(SiblingPipeline)));
  if (sibling == nullptr) return nullptr;
  if (!openSiblingPipelineSource(&sibling->pipeline, original, stopReads)) {
    // Only the block is freed here; closePipeline runs only for a sibling that opened.
    LocalFree(sibling);
    return nullptr;
  }
  return sibling;
}

void closeSiblingPipeline(SiblingPipeline *sibling) {
  /* The sibling source's close leaves the shared handle open. */
  closePipeline(&sibling->pipeline);
  // The pipeline is a member of this block, so it has to be closed first.
  LocalFree(sibling);
}

void setSiblingStopFlag(SiblingPipeline *sibling, const std::atomic<bool> *stopReads) {
  setSourceStopFlag(&sibling->pipeline.source, stopReads);
}
