#include "decoder/decode_step.h"

#include <emmintrin.h>
#include <string.h>

#include "decoder/channel_layout.h"
#include "decoder/link_resampler.h"
#include "decoder/ogg_reader.h"
#include "filter_types.h"

/* Frames asked of the library per decode step. */
enum { maxFramesPerStep = 1024 };

/* Floats in one SSE register. */
enum { floatsPerVector = 4 };

int32_t framesPerDecodeStep(int32_t channels) {
  int32_t fitting = decodeBufferFloats / channels;
  return fitting < maxFramesPerStep ? fitting : maxFramesPerStep;
}

namespace {

/* Stereo, four frames at a time: both channels scaled, then their samples
 * paired frame by frame. Scaling by a power of two is exact, so the floats
 * are those of the one-at-a-time loop. */
void interleaveStereo(const float *left, const float *right, int32_t frames, float *target) {
  const __m128 scale = _mm_set1_ps(HOST_FLOAT_FULL_SCALE);
  int32_t i = 0;
  for (; i + floatsPerVector <= frames; i += floatsPerVector) {
    __m128 l = _mm_mul_ps(_mm_loadu_ps(left + i), scale);
    __m128 r = _mm_mul_ps(_mm_loadu_ps(right + i), scale);
    _mm_storeu_ps(target + 2 * i, _mm_unpacklo_ps(l, r));
    _mm_storeu_ps(target + 2 * i + floatsPerVector, _mm_unpackhi_ps(l, r));
  }
  for (; i < frames; ++i) {
    target[2 * i] = left[i] * HOST_FLOAT_FULL_SCALE;
    target[2 * i + 1] = right[i] * HOST_FLOAT_FULL_SCALE;
  }
}

void scaleMono(const float *source, int32_t frames, float *target) {
  const __m128 scale = _mm_set1_ps(HOST_FLOAT_FULL_SCALE);
  int32_t i = 0;
  for (; i + floatsPerVector <= frames; i += floatsPerVector)
    _mm_storeu_ps(target + i, _mm_mul_ps(_mm_loadu_ps(source + i), scale));
  for (; i < frames; ++i) target[i] = source[i] * HOST_FLOAT_FULL_SCALE;
}

/* A step the link resampler made in decodeBuffer, moved to target. */
int32_t fromDecodeBuffer(OggReader *reader, int32_t bytes, float *target) {
  if (bytes > 0 && target != reader->decodeBuffer) memcpy(target, reader->decodeBuffer, bytes);
  return bytes;
}

} // namespace

int32_t decodeStep(OggReader *reader, float *target) {
  /* Links at another rate than the first are delivered by the link
   * resampler (link_resampler.h). */
  if (linkResamplerHolds(reader)) return fromDecodeBuffer(reader, continueLinkStep(reader), target);
  int32_t channels = reader->channels;
  float **pcm = nullptr;
  long got;
  int linkNumber = 0;
  do {
    got = ov_read_float(&reader->vorbisFile, &pcm, framesPerDecodeStep(channels), &linkNumber);
  } while (got == OV_HOLE);
  if (linkResamplerWanted(reader, got))
    return fromDecodeBuffer(reader, convertLinkStep(reader, pcm, got, linkNumber), target);
  if (got <= 0) return 0;
  int32_t frames = static_cast<int32_t>(got);

  const vorbis_info *link = ov_info(&reader->vorbisFile, -1);
  int32_t linkChannels = link != nullptr ? link->channels : 0;
  if (channels == 2 && linkChannels == 2) {
    interleaveStereo(pcm[0], pcm[1], frames, target);
  } else if (channels == 1 && linkChannels == 1) {
    scaleMono(pcm[0], frames, target);
  } else {
    /* Wider links, and links in another layout than the first. */
    prepareChannelMap(&reader->channelMap, vorbisChannelLayout(linkChannels), vorbisChannelLayout(channels),
                      HOST_FLOAT_FULL_SCALE);
    mapChannelStep(&reader->channelMap, pcm, frames, target, channels, 1);
  }
  return frames * channels * static_cast<int32_t>(sizeof(float));
}
