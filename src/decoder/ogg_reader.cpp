/*
 * The reader: opens a file exclusively, decodes it through its source
 * (Ogg Vorbis, Ogg Opus or FLAC in Ogg) and the decode pipeline
 * (decode_pipeline.h, which lists the stages) and hands the host interleaved
 * 32-bit floats at its +/-32768.0 scale, in whatever byte counts it asks for:
 * readReader serves a request.
 *
 * From the first read on, a long enough Ogg Vorbis or FLAC in Ogg file may
 * be decoded on several threads (parallel_decode.h), each with a source of
 * its own on the same handle and the same pipeline; otherwise the host's thread
 * decodes with the record's own source (readDecoded). There a step that
 * fits the rest of the request whole is decoded straight into the host's
 * buffer; bytes of a step that do not fit wait in decodeBuffer for the next
 * call.
 */
#include "decoder/ogg_reader.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "decoder/parallel_decode.h"
#include "host/float_state.h"
#include "workers/worker_threads.h"

namespace {

/* Copies up to wanted bytes of the leftovers to destination; returns how
 * many were copied. */
int32_t deliverCarry(OggReader *decoder, unsigned char *destination, int32_t wanted) {
  int32_t amount = decoder->carryCount < wanted ? decoder->carryCount : wanted;
  memcpy(destination,
         reinterpret_cast<const unsigned char *>(decoder->decodeBuffer) + decoder->carryOffset,
         amount);
  decoder->carryCount -= amount;
  decoder->carryOffset = decoder->carryCount == 0 ? 0 : decoder->carryOffset + amount;
  return amount;
}

/* Whether a whole step may be decoded straight into memory at
 * destination: it must have room for the largest step, and floats there
 * must be aligned as floats are. */
bool fitsWholeStep(const OggReader *decoder, const unsigned char *destination, int32_t room) {
  int32_t largestStep = framesPerDecodeStep(decoder->channels) * decoder->channels *
                        static_cast<int32_t>(sizeof(float));
  return room >= largestStep && reinterpret_cast<uintptr_t>(destination) % alignof(float) == 0;
}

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

  /* The libraries decide what the file is. Until one succeeds the handle is
   * ours to close; afterwards closeSource closes it. */
  LARGE_INTEGER size;
  reader->fileBytes = GetFileSizeEx(file, &size) ? size.QuadPart : 0;
  if (!openSource(&reader->source, file)) {
    CloseHandle(file);
    LocalFree(reader);
    return nullptr;
  }

  SourceLinkInfo first = sourceLinkInfo(&reader->source, 0);
  if (!first.present || first.rate <= 0 || first.channels <= 0) {
    closeSource(&reader->source);
    LocalFree(reader);
    return nullptr;
  }
  *sampleRate = first.rate;
  reader->rate = first.rate;
  *bitsPerSample = readerBitsPerSample;
  reader->channels = first.channels;
  *channels = static_cast<uint16_t>(first.channels);
  *chunkSize = readerChunkBytes;
  threadUserOpened();
  return reader;
}

int32_t readReader(OggReader *reader, void *buffer, int32_t byteCount) {
  if (byteCount <= 0) return 0;
  unsigned char *destination = static_cast<unsigned char *>(buffer);
  if (!reader->decodingChosen) {
    reader->decodingChosen = true;
    reader->parallel = startParallelDecode(reader);
  }
  if (reader->parallel != nullptr) return readInParallel(reader->parallel, destination, byteCount);
  return readDecoded(reader, destination, byteCount);
}

int32_t closeReader(OggReader *reader) {
  /* The workers and their decoders end before the handle they read goes. */
  if (reader->parallel != nullptr) stopParallelDecode(reader->parallel);
  threadUserClosed();
  /* Closes the file; leftovers are discarded. */
  closeSource(&reader->source);
  clearLinkResampler(&reader->linkResampler);
  /* 0 as CloseFilterInput answers the host; 1 if the record was not released. */
  return LocalFree(reader) == nullptr ? 0 : 1;
}

} // namespace

int32_t readDecoded(OggReader *decoder, unsigned char *destination, int32_t byteCount) {
  int32_t delivered = 0;
  if (decoder->carryCount > 0) {
    delivered += deliverCarry(decoder, destination, byteCount);
    if (delivered == byteCount) return delivered;
  }
  while (delivered < byteCount) {
    int32_t room = byteCount - delivered;
    if (fitsWholeStep(decoder, destination + delivered, room)) {
      int32_t produced = decodeStep(decoder, reinterpret_cast<float *>(destination + delivered));
      if (produced == 0) return delivered;
      delivered += produced;
      continue;
    }
    int32_t produced = decodeStep(decoder, decoder->decodeBuffer);
    if (produced == 0) return delivered;
    decoder->carryOffset = 0;
    decoder->carryCount = produced;
    delivered += deliverCarry(decoder, destination + delivered, room);
  }
  return delivered;
}

OggReader *openSiblingDecoder(const OggReader *reader, const std::atomic<bool> *stopReads) {
  OggReader *sibling = static_cast<OggReader *>(LocalAlloc(LMEM_ZEROINIT, sizeof(OggReader)));
  if (sibling == nullptr) return nullptr;
  sibling->channels = reader->channels;
  sibling->rate = reader->rate;
  /* A source of its own whose library reads the shared handle through a
   * view of its own; the pipeline's later stages are the sibling's
   * record's, as the reader's are its own. */
  if (!openSiblingSource(&sibling->source, &reader->source, stopReads)) {
    LocalFree(sibling);
    return nullptr;
  }
  return sibling;
}

void closeSiblingDecoder(OggReader *sibling) {
  /* A sibling's close leaves the shared handle open. */
  closeSource(&sibling->source);
  clearLinkResampler(&sibling->linkResampler);
  LocalFree(sibling);
}

void setSiblingStopFlag(OggReader *sibling, const std::atomic<bool> *stopReads) {
  setSourceStopFlag(&sibling->source, stopReads);
}

int64_t decoderLandmark(OggReader *sibling) { return sourceLandmark(&sibling->source); }

int64_t decoderFrame(OggReader *sibling) { return sourceFramePosition(&sibling->source); }

int32_t decoderLink(OggReader *sibling) { return sourceCurrentLink(&sibling->source); }

int64_t framesPlannedForSiblings(OggReader *reader) {
  if (!sourceHasSiblings(&reader->source)) return 0;
  AudioSource *source = &reader->source;
  for (int32_t link = 0; link < sourceLinkCount(source); ++link) {
    SourceLinkInfo info = sourceLinkInfo(source, link);
    if (!info.present || info.rate != reader->rate || info.channels != reader->channels) return 0;
  }
  int64_t frames = sourceLinkFrames(source, -1);
  return frames > 0 ? frames : 0;
}

/* Every source reads its file at offsets of its own view: the handle's
 * file pointer is nobody's, and nothing needs putting back. */
int64_t readerFilePosition(const OggReader * /*reader*/) { return 0; }

void restoreReaderFilePosition(OggReader * /*reader*/, int64_t /*position*/) {}

int32_t plannedLinkOfFrame(OggReader *reader, int64_t frame) {
  const int32_t links = sourceLinkCount(&reader->source);
  int64_t linkEnd = 0;
  for (int32_t link = 0; link < links; ++link) {
    linkEnd += sourceLinkFrames(&reader->source, link);
    if (frame < linkEnd) return link;
  }
  return links - 1;
}

bool seekDecoder(OggReader *sibling, int64_t frame) {
  sibling->carryOffset = 0;
  sibling->carryCount = 0;
  return seekSource(&sibling->source, frame);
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
