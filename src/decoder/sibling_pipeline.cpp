#include "decoder/sibling_pipeline.h"

namespace {

/* The sibling's view of the original's handle: its own position, a read
 * window, and the owner's stop flag. */
bool openSiblingFile(SiblingPipeline *sibling, const DecodePipeline *original,
                     const std::atomic<bool> *stopReads) {
  if (!openPositionalFile(&sibling->file, original->source.file)) return false;
  sibling->file.stopReads = stopReads;
  return true;
}

/* Leaves the shared handle open. */
void closeSiblingFile(SiblingPipeline *sibling) { closePositionalFile(&sibling->file); }

} // namespace

SiblingPipeline *openSiblingPipeline(const DecodePipeline *original,
                                     const std::atomic<bool> *stopReads) {
  SiblingPipeline *sibling =
      static_cast<SiblingPipeline *>(LocalAlloc(LMEM_ZEROINIT, sizeof(SiblingPipeline)));
  if (sibling == nullptr) return nullptr;
  if (!openSiblingFile(sibling, original, stopReads)) {
    LocalFree(sibling);
    return nullptr;
  }
  if (!openSiblingPipelineSource(&sibling->pipeline, original, &sibling->file)) {
    closeSiblingFile(sibling);
    LocalFree(sibling);
    return nullptr;
  }
  return sibling;
}

void closeSiblingPipeline(SiblingPipeline *sibling) {
  /* The sibling source's close leaves the shared handle open. */
  closePipeline(&sibling->pipeline);
  closeSiblingFile(sibling);
  LocalFree(sibling);
}

void setSiblingStopFlag(SiblingPipeline *sibling, const std::atomic<bool> *stopReads) {
  sibling->file.stopReads = stopReads;
}
