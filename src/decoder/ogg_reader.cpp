/*
 * The Ogg Vorbis reader: opens a file exclusively, decodes it with
 * libvorbisfile and hands the host interleaved 32-bit floats at its
 * +/-32768.0 scale, in whatever byte counts it asks for. Bytes of a decode
 * step that do not fit the host's request wait in decodeBuffer for the next
 * call.
 */
#include "decoder/ogg_reader.h"

#include <string.h>

#include "decoder/win32_callbacks.h"
#include "host/float_state.h"

/* Frames asked of the library per decode step. */
enum { maxFramesPerStep = 1024 };

int32_t framesPerDecodeStep(int32_t channels) {
  int32_t fitting = decodeBufferFloats / channels;
  return fitting < maxFramesPerStep ? fitting : maxFramesPerStep;
}

namespace {

/* Copies up to wanted bytes of the leftovers to destination; returns how
 * many were copied. */
int32_t deliverCarry(OggReader *reader, unsigned char *destination, int32_t wanted) {
  int32_t amount = reader->carryCount < wanted ? reader->carryCount : wanted;
  memcpy(destination, reinterpret_cast<unsigned char *>(reader->decodeBuffer) + reader->carryOffset,
         amount);
  reader->carryCount -= amount;
  reader->carryOffset = reader->carryCount == 0 ? 0 : reader->carryOffset + amount;
  return amount;
}

/* One decode step into decodeBuffer. Returns the bytes produced, or 0 at the
 * end of the stream or on a decoding error. Lost data is passed over. */
int32_t decodeStep(OggReader *reader) {
  /* Links at another rate than the first, and mono links in a stereo
   * stream, are delivered by the link resampler (link_resampler.h). */
  if (linkResamplerHolds(reader)) return continueLinkStep(reader);
  float **pcm = nullptr;
  long frames;
  int linkNumber = 0;
  do {
    frames = ov_read_float(&reader->vorbisFile, &pcm, framesPerDecodeStep(reader->channels), &linkNumber);
  } while (frames == OV_HOLE);
  if (linkResamplerWanted(reader, frames)) return convertLinkStep(reader, pcm, frames, linkNumber);
  if (frames <= 0) return 0;

  /* A later link of a chained file may have another channel count: its
   * first channels are used, and channels it lacks are silent. */
  const vorbis_info *link = ov_info(&reader->vorbisFile, -1);
  int32_t linkChannels = link != nullptr ? link->channels : 0;
  int32_t channels = reader->channels;
  int32_t decoded = linkChannels < channels ? linkChannels : channels;
  for (int32_t c = 0; c < decoded; ++c) {
    const float *source = pcm[c];
    float *target = reader->decodeBuffer + c;
    for (long i = 0; i < frames; ++i) target[i * channels] = source[i] * HOST_FLOAT_FULL_SCALE;
  }
  for (int32_t c = decoded; c < channels; ++c) {
    float *target = reader->decodeBuffer + c;
    for (long i = 0; i < frames; ++i) target[i * channels] = 0.0f;
  }
  return static_cast<int32_t>(frames) * channels * static_cast<int32_t>(sizeof(float));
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

  /* The library decides whether this is Ogg Vorbis. Until it succeeds the
   * handle is ours to close; afterwards ov_clear closes it. */
  if (ov_open_callbacks(file, &reader->vorbisFile, nullptr, 0, *callbacksForHandle(file)) != 0) {
    CloseHandle(file);
    LocalFree(reader);
    return nullptr;
  }

  const vorbis_info *info = ov_info(&reader->vorbisFile, -1);
  *sampleRate = static_cast<int32_t>(info->rate);
  reader->rate = static_cast<int32_t>(info->rate);
  *bitsPerSample = readerBitsPerSample;
  reader->channels = info->channels;
  *channels = static_cast<uint16_t>(info->channels);
  *chunkSize = readerChunkBytes;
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
    int32_t produced = decodeStep(reader);
    if (produced == 0) return delivered;
    int32_t room = byteCount - delivered;
    if (produced > room) {
      memcpy(destination + delivered, reader->decodeBuffer, room);
      reader->carryOffset = room;
      reader->carryCount = produced - room;
      delivered += room;
    } else {
      memcpy(destination + delivered, reader->decodeBuffer, produced);
      delivered += produced;
    }
  }
  return delivered;
}

int32_t closeReader(OggReader *reader) {
  /* Closes the file through win32Close; leftovers are discarded. */
  ov_clear(&reader->vorbisFile);
  clearLinkResampler(&reader->linkResampler);
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(LocalFree(reader)));
}

} // namespace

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
