#include "decoder/pipeline/sample_interleave.h"

#include <emmintrin.h>

#include "filter_types.h"

namespace {

/* Floats in one SSE register. */
enum { floatsPerVector = 4 };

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

/* Any other layout, channel by channel. */
void interleaveStrided(const float *const *planes, int32_t channels, int32_t frames,
                       float *target) {
  for (int32_t c = 0; c < channels; ++c) {
    const float *source = planes[c];
    float *into = target + c;
    for (int32_t i = 0; i < frames; ++i) into[i * channels] = source[i] * HOST_FLOAT_FULL_SCALE;
  }
}

} // namespace

void interleaveAtHostScale(const float *const *planes, int32_t channels, int32_t frames,
                           float *target) {
  if (channels == 2) {
    interleaveStereo(planes[0], planes[1], frames, target);
  } else if (channels == 1) {
    scaleMono(planes[0], frames, target);
  } else {
    interleaveStrided(planes, channels, frames, target);
  }
}
