/*
 * The reader: opens a file exclusively, decodes it through its source
 * (Ogg Vorbis, Ogg Opus or FLAC in Ogg) and the decode pipeline
 * (decode_pipeline.h, which lists the stages) and hands the host interleaved
 * 32-bit floats at its +/-32768.0 scale, in whatever byte counts it asks for:
 * readReader is the one loop that serves a request.
 *
 * Steps are decoded either ahead of the host by a worker (decode_ahead.h),
 * or on the host's thread when no processor is spare. On the host's thread a
 * step that fits the rest of the request whole is decoded straight into the
 * host's buffer. Bytes of a step that do not fit the host's request wait
 * where they were decoded (decodeBuffer or the worker's queue) for the next
 * call.
 */
#include "decoder/ogg_reader.h"

#include <stdint.h>
#include <string.h>

#include "decoder/decode_ahead.h"
#include "host/float_state.h"

namespace {

/* Copies up to wanted bytes of the leftovers to destination; returns how
 * many were copied. A worker's step that is used up goes back to it. */
int32_t deliverCarry(OggReader *reader, unsigned char *destination, int32_t wanted) {
  int32_t amount = reader->carryCount < wanted ? reader->carryCount : wanted;
  memcpy(destination, reader->carrySource + reader->carryOffset, amount);
  reader->carryCount -= amount;
  reader->carryOffset = reader->carryCount == 0 ? 0 : reader->carryOffset + amount;
  if (reader->carryCount == 0 && reader->ahead != nullptr) releaseStep(reader->ahead);
  return amount;
}

/* The next step as leftovers to deliver; false when the library ended or
 * failed there. */
bool nextStepToCarry(OggReader *reader) {
  int32_t produced = 0;
  if (reader->ahead != nullptr) {
    if (takeStep(reader->ahead, &produced, &reader->carrySource, &reader->hostLink)) {
      if (produced == 0) {
        releaseStep(reader->ahead);
        return false;
      }
      reader->carryOffset = 0;
      reader->carryCount = produced;
      return true;
    }
    /* The worker gave its processor back: this thread decodes on. */
    stopDecodeAhead(reader->ahead);
    reader->ahead = nullptr;
  }
  produced = decodeStep(reader, reader->decodeBuffer);
  if (produced == 0) return false;
  reader->carrySource = reinterpret_cast<const unsigned char *>(reader->decodeBuffer);
  reader->carryOffset = 0;
  reader->carryCount = produced;
  return true;
}

/* Whether a whole step may be decoded straight into the host's memory at
 * destination: it must have room for the largest step, and floats there
 * must be aligned as floats are. */
bool fitsWholeStep(const OggReader *reader, const unsigned char *destination, int32_t room) {
  int32_t largestStep = framesPerDecodeStep(reader->channels) * reader->channels *
                        static_cast<int32_t>(sizeof(float));
  return reader->ahead == nullptr && room >= largestStep &&
         reinterpret_cast<uintptr_t>(destination) % alignof(float) == 0;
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
  readerOpened();
  reader->ahead = startDecodeAhead(reader);
  return reader;
}

int32_t readReader(OggReader *reader, void *buffer, int32_t byteCount) {
  if (byteCount <= 0) return 0;
  unsigned char *destination = static_cast<unsigned char *>(buffer);
  int32_t delivered = 0;

  if (reader->carryCount > 0) {
    delivered += deliverCarry(reader, destination, byteCount);
    if (delivered == byteCount) return delivered;
  }

  while (delivered < byteCount) {
    int32_t room = byteCount - delivered;
    if (fitsWholeStep(reader, destination + delivered, room)) {
      int32_t produced = decodeStep(reader, reinterpret_cast<float *>(destination + delivered));
      if (produced == 0) return delivered;
      delivered += produced;
      continue;
    }
    if (!nextStepToCarry(reader)) return delivered;
    delivered += deliverCarry(reader, destination + delivered, room);
  }
  return delivered;
}

int32_t closeReader(OggReader *reader) {
  /* The worker ends before the decoder state it uses goes. */
  if (reader->ahead != nullptr) stopDecodeAhead(reader->ahead);
  readerClosed();
  /* Closes the file; leftovers are discarded. */
  closeSource(&reader->source);
  clearLinkResampler(&reader->linkResampler);
  /* 0 as CloseFilterInput answers the host; 1 if the record was not released. */
  return LocalFree(reader) == nullptr ? 0 : 1;
}

} // namespace

void holdReaderDecoder(OggReader *reader) {
  if (reader->ahead != nullptr) holdDecoder(reader->ahead);
}

void releaseReaderDecoder(OggReader *reader) {
  if (reader->ahead != nullptr) releaseDecoder(reader->ahead);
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
