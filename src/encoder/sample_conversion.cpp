#include "encoder/sample_conversion.h"

#include <string.h>
#include <xmmintrin.h>

#include "filter_types.h"

namespace {

/* Scales of the integer widths: 1 / 2^(bits - 1), exact in single precision,
 * so every converted integer sample is an exact fraction. */
const float scaleOf8Bit = 1.0f / 128.0f;
const float scaleOf16Bit = 1.0f / 32768.0f;
const float scaleOf24Bit = 1.0f / 8388608.0f;
const float scaleOfHostFloat = 1.0f / HOST_FLOAT_FULL_SCALE;

/* The zero of the unsigned widths. */
enum { zeroOf8Bit = 128, zeroOf24Bit = 0x800000 };

/* Makes NaN 0 and holds everything else within +/-encoderSampleLimit, in
 * place and without a branch: an ordered compare masks NaN away, then max
 * and min; four samples at a time. */
void limitEncoderSamples(float *samples, int32_t count) {
  const __m128 highest = _mm_set1_ps(encoderSampleLimit);
  const __m128 lowest = _mm_set1_ps(-encoderSampleLimit);
  int32_t next = 0;
  for (; next + 4 <= count; next += 4) {
    __m128 four = _mm_loadu_ps(samples + next);
    four = _mm_and_ps(four, _mm_cmpord_ps(four, four));
    _mm_storeu_ps(samples + next, _mm_min_ps(_mm_max_ps(four, lowest), highest));
  }
  for (; next < count; ++next) {
    __m128 one = _mm_load_ss(samples + next);
    one = _mm_and_ps(one, _mm_cmpord_ss(one, one));
    _mm_store_ss(samples + next, _mm_min_ss(_mm_max_ss(one, lowest), highest));
  }
}

} // namespace

bool isConvertibleSampleWidth(int32_t bitsPerSample) {
  switch (bitsPerSample) {
  case hostSampleBits8:
  case hostSampleBits16:
  case hostSampleBits24:
  case hostSampleBitsFloat: return true;
  default: return false;
  }
}

/* One loop per width, so the width is decided once per call rather than
 * once per sample. Bytes are assembled by hand (little-endian) and floats
 * copied with memcpy: the host's buffer need not be aligned. */
void convertHostSamples(const unsigned char *samples, int32_t bitsPerSample, int32_t channelCount,
                        int32_t frameCount, float *const *channelArrays) {
  const unsigned char *next = samples;
  switch (bitsPerSample) {
  case hostSampleBits8:
    for (int32_t frame = 0; frame < frameCount; ++frame) {
      for (int32_t channel = 0; channel < channelCount; ++channel) {
        channelArrays[channel][frame] =
            static_cast<float>(static_cast<int32_t>(next[0]) - zeroOf8Bit) * scaleOf8Bit;
        next += 1;
      }
    }
    return;
  case hostSampleBits16:
    for (int32_t frame = 0; frame < frameCount; ++frame) {
      for (int32_t channel = 0; channel < channelCount; ++channel) {
        const int16_t value = static_cast<int16_t>(static_cast<uint16_t>(next[0] | (next[1] << 8)));
        channelArrays[channel][frame] = static_cast<float>(value) * scaleOf16Bit;
        next += 2;
      }
    }
    return;
  case hostSampleBits24:
    for (int32_t frame = 0; frame < frameCount; ++frame) {
      for (int32_t channel = 0; channel < channelCount; ++channel) {
        const int32_t number = next[0] | (next[1] << 8) | (next[2] << 16);
        channelArrays[channel][frame] = static_cast<float>(number - zeroOf24Bit) * scaleOf24Bit;
        next += 3;
      }
    }
    return;
  case hostSampleBitsFloat:
    for (int32_t frame = 0; frame < frameCount; ++frame) {
      for (int32_t channel = 0; channel < channelCount; ++channel) {
        float value;
        memcpy(&value, next, sizeof value);
        channelArrays[channel][frame] = value * scaleOfHostFloat;
        next += 4;
      }
    }
    /* A second pass over what was just written, while it is in the cache:
     * the limit then takes four samples at a time. */
    for (int32_t channel = 0; channel < channelCount; ++channel) {
      limitEncoderSamples(channelArrays[channel], frameCount);
    }
    return;
  default: /* refused at the open; nothing to convert */ return;
  }
}
