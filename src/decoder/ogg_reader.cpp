/*
 * The reader: opens a file exclusively, decodes it through its decode
 * pipeline (decode_pipeline.h, which lists the stages; the source is Ogg
 * Vorbis, Ogg Opus or FLAC in Ogg) and hands the host interleaved 32-bit
 * floats at its +/-32768.0 scale, in whatever byte counts it asks for:
 * readReader serves a request.
 *
 * From the first read on, a long enough Ogg Vorbis or FLAC in Ogg file may
 * be decoded on several threads (parallel_decode.h), each with a pipeline
 * of its own over the same handle; otherwise the host's thread decodes
 * with the reader's own pipeline (readPipeline).
 */
#include "decoder/ogg_reader.h"

#include <stdint.h>
#include <stdio.h>

#include "host/float_state.h"
#include "workers/worker_threads.h"

namespace {

OggReader *openReader(const char *path, int32_t *sampleRate, uint16_t *bitsPerSample,
                      uint16_t *channels, int32_t *chunkSize) {
  /* Share mode 0: nobody else may have the file open, and nobody may open it
   * while the reader holds it. */
  HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;

  /* Owned by the host from a successful return until CloseFilterInput. */
  OggReader *reader = static_cast<OggReader *>(LocalAlloc(LMEM_ZEROINIT, sizeof(OggReader)));
  if (reader == nullptr) {
    CloseHandle(file);
    return nullptr;
  }
  LARGE_INTEGER size;
  reader->fileBytes = GetFileSizeEx(file, &size) ? size.QuadPart : 0;
  /* The pipeline owns the handle from here on, and has closed it on failure. */
  if (!openPipeline(&reader->pipeline, file)) {
    LocalFree(reader);
    return nullptr;
  }
  *sampleRate = reader->pipeline.rate;
  *bitsPerSample = readerBitsPerSample;
  *channels = static_cast<uint16_t>(reader->pipeline.channels);
  *chunkSize = readerChunkBytes;
  threadUserOpened();
  return reader;
}

/* At the first read: decoding on several threads where it pays. Every
 * source reads at offsets of its own view, so the siblings' reads move
 * nothing the reader's own source reads by. */
ParallelDecode *chooseParallelDecode(OggReader *reader) {
  ParallelDecodeInput input;
  input.hostPipeline = &reader->pipeline;
  input.plannedFrames = framesPlannedForSiblings(&reader->pipeline);
  input.deliveredLink = &reader->pipeline.link;
  if (input.plannedFrames <= 0) return nullptr;
  return startParallelDecode(input);
}

int32_t readReader(OggReader *reader, void *buffer, int32_t byteCount) {
  if (byteCount <= 0) return 0;
  unsigned char *destination = static_cast<unsigned char *>(buffer);
  if (!reader->decodingChosen) {
    reader->decodingChosen = true;
    reader->parallel = chooseParallelDecode(reader);
  }
  if (reader->parallel != nullptr) return readInParallel(reader->parallel, destination, byteCount);
  return readPipeline(&reader->pipeline, destination, byteCount);
}

int32_t closeReader(OggReader *reader) {
  /* The workers and their pipelines end before the handle they read goes. */
  if (reader->parallel != nullptr) stopParallelDecode(reader->parallel);
  threadUserClosed();
  /* Closes the file; leftovers are discarded. */
  closePipeline(&reader->pipeline);
  /* 0 as CloseFilterInput answers the host; 1 if the record was not released. */
  return LocalFree(reader) == nullptr ? 0 : 1;
}

} // namespace

int32_t readerLink(const OggReader *reader) { return reader->pipeline.link; }

ParallelDecodeCounts parallelDecodeCounts(const OggReader *reader) {
  if (reader->parallel == nullptr) return ParallelDecodeCounts{0, 0, 0, 0, 0};
  return parallelCounts(reader->parallel);
}

/* The library decodes in floating point: each entry point computes in the
 * module's own SSE state and gives the caller's back, sticky flags included. */

extern "C" OggReader *WINAPI OpenFilterInput(const char *path, int32_t *sampleRate,
                                             uint16_t *bitsPerSample, uint16_t *channels,
                                             int32_t /*ignored*/, int32_t *chunkSize) {
  return inModuleFloatState(
      [&] { return openReader(path, sampleRate, bitsPerSample, channels, chunkSize); });
}

extern "C" int32_t WINAPI ReadFilterInput(OggReader *reader, void *buffer, int32_t byteCount) {
  return inModuleFloatState([&] { return readReader(reader, buffer, byteCount); });
}

extern "C" int32_t WINAPI CloseFilterInput(OggReader *reader) {
  return inModuleFloatState([&] { return closeReader(reader); });
}
