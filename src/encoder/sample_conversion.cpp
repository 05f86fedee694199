#include "encoder/sample_conversion.h"

#include <string.h>
#include <xmmintrin.h>

#include "filter_types.h"

/* Scales of the integer widths: 1 / 2^(bits - 1), exact in single precision,
 * so every converted integer sample is an exact fraction. */
static const float scaleOf8Bit = 1.0f / 128.0f;
static const float scaleOf16Bit = 1.0f / 32768.0f;
static const float scaleOf24Bit = 1.0f / 8388608.0f;
static const float scaleOfHostFloat = 1.0f / HOST_FLOAT_FULL_SCALE;

/* The zero of the unsigned widths. */
enum { zeroOf8Bit = 128, zeroOf24Bit = 0x800000 };

int isConvertibleSampleWidth(int32_t bitsPerSample) {
  switch (bitsPerSample) {
  case hostSampleBits8:
  case hostSampleBits16:
  case hostSampleBits24:
  case hostSampleBitsFloat:
    return 1;
  default:
    return 0;
  }
}

/* value with NaN made 0 and the rest held within +/-encoderSampleLimit,
 * without a branch: an ordered compare masks NaN away, then max and min. */
static inline float limitedEncoderSample(float value) {
  __m128 sample = _mm_set_ss(value);
  sample = _mm_and_ps(sample, _mm_cmpord_ss(sample, sample));
  sample = _mm_max_ss(sample, _mm_set_ss(-encoderSampleLimit));
  sample = _mm_min_ss(sample, _mm_set_ss(encoderSampleLimit));
  return _mm_cvtss_f32(sample);
}

/* One loop per width, so the width is decided once per call rather than
 * once per sample. Bytes are assembled by hand (little-endian) and floats
 * copied with memcpy: the host's buffer need not be aligned. */
void convertHostSamples(const unsigned char *samples, int32_t bitsPerSample,
                        int32_t channelCount, int32_t frameCount,
                        float *const *channelArrays) {
  const unsigned char *next = samples;
  switch (bitsPerSample) {
  case hostSampleBits8:
    for (int32_t frame = 0; frame < frameCount; ++frame) {
      for (int32_t channel = 0; channel < channelCount; ++channel) {
        channelArrays[channel][frame] = (float)((int32_t)next[0] - zeroOf8Bit) * scaleOf8Bit;
        next += 1;
      }
    }
    return;
  case hostSampleBits16:
    for (int32_t frame = 0; frame < frameCount; ++frame) {
      for (int32_t channel = 0; channel < channelCount; ++channel) {
        int16_t value = (int16_t)(uint16_t)(next[0] | (next[1] << 8));
        channelArrays[channel][frame] = (float)value * scaleOf16Bit;
        next += 2;
      }
    }
    return;
  case hostSampleBits24:
    for (int32_t frame = 0; frame < frameCount; ++frame) {
      for (int32_t channel = 0; channel < channelCount; ++channel) {
        int32_t number = next[0] | (next[1] << 8) | (next[2] << 16);
        channelArrays[channel][frame] = (float)(number - zeroOf24Bit) * scaleOf24Bit;
        next += 3;
      }
    }
    return;
  case hostSampleBitsFloat:
    for (int32_t frame = 0; frame < frameCount; ++frame) {
      for (int32_t channel = 0; channel < channelCount; ++channel) {
        float value;
        memcpy(&value, next, sizeof value);
        channelArrays[channel][frame] = limitedEncoderSample(value * scaleOfHostFloat);
        next += 4;
      }
    }
    return;
  default: /* refused at the open; nothing to convert */
    return;
  }
}
