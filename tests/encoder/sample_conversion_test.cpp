/* The conversion of every HostSample width into the encoder's floats. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <limits>
#include <vector>

#include "encoder/sample_conversion.h"

namespace {

struct ConversionCase {
  int bits;
  std::vector<unsigned char> bytes; /* one sample, as the host stores it */
  float expected;
};

std::vector<unsigned char> floatBytes(float value) {
  std::vector<unsigned char> bytes(4);
  memcpy(bytes.data(), &value, 4);
  return bytes;
}

const ConversionCase conversionCases[] = {
    {8, {0x80}, 0.0f},
    {8, {0x00}, -1.0f},
    {8, {0xFF}, 0.9921875f},
    {8, {0x81}, 0.0078125f},
    {16, {0x00, 0x00}, 0.0f},
    {16, {0x00, 0x80}, -1.0f},
    {16, {0xFF, 0x7F}, 0.999969482421875f},
    {16, {0xFF, 0xFF}, -1.0f / 32768.0f},
    {24, {0x00, 0x00, 0x80}, 0.0f},
    {24, {0x00, 0x00, 0x00}, -1.0f},
    {24, {0xFF, 0xFF, 0xFF}, 8388607.0f / 8388608.0f},
    {24, {0x00, 0x00, 0xC0}, 0.5f},
    {24, {0x01, 0x00, 0x80}, 1.0f / 8388608.0f},
    {24, {0xFF, 0xFF, 0x7F}, -1.0f / 8388608.0f},
    {32, floatBytes(32768.0f), 1.0f},
    {32, floatBytes(-16384.0f), -0.5f},
    {32, floatBytes(0.0f), 0.0f},
    {32, floatBytes(65536.0f), 2.0f},              /* beyond full scale: not clipped */
    {32, floatBytes(-1000000.0f), -30.517578125f}, /* far beyond */
    {32, floatBytes(1.0f), 1.0f / 32768.0f},
    {32, floatBytes(1e-40f), 1e-40f / 32768.0f}, /* a denormal stays exact */
};

/* Floats the encoder cannot compute with: held at the limit, NaN at 0. */
const ConversionCase limitedCases[] = {
    {32, floatBytes(encoderSampleLimit * 32768.0f), encoderSampleLimit},
    {32, floatBytes(-encoderSampleLimit * 32768.0f), -encoderSampleLimit},
    {32, floatBytes(encoderSampleLimit * 32768.0f + 1.0f), encoderSampleLimit},
    {32, floatBytes(1e30f), encoderSampleLimit},
    {32, floatBytes(-1e30f), -encoderSampleLimit},
    {32, floatBytes(std::numeric_limits<float>::max()), encoderSampleLimit},
    {32, floatBytes(std::numeric_limits<float>::infinity()), encoderSampleLimit},
    {32, floatBytes(-std::numeric_limits<float>::infinity()), -encoderSampleLimit},
    {32, floatBytes(std::numeric_limits<float>::quiet_NaN()), 0.0f},
    {32, floatBytes(-std::numeric_limits<float>::quiet_NaN()), 0.0f},
    {32, {0x01, 0x00, 0x80, 0x7F}, 0.0f}, /* a signalling NaN */
};

TEST(SampleConversion, EachWidthGivesTheExactFraction) {
  for (const ConversionCase &c : conversionCases) {
    float out = 12345.0f;
    float *arrays[1] = {&out};
    convertHostSamples(c.bytes.data(), c.bits, 1, 1, arrays);
    EXPECT_EQ(c.expected, out) << c.bits << "-bit sample, first byte 0x" << std::hex
                               << int(c.bytes[0]);
  }
}

TEST(SampleConversion, FloatsBeyondTheEncodersLimitAreHeldAtItAndNaNIsZero) {
  // Each case alone, and all of them as the frames of one stereo call (the
  // same table in both channels, one frame apart), so that runs of four
  // and the ones left over are both covered.
  for (const ConversionCase &c : limitedCases) {
    float out = 12345.0f;
    float *arrays[1] = {&out};
    convertHostSamples(c.bytes.data(), c.bits, 1, 1, arrays);
    float in;
    memcpy(&in, c.bytes.data(), 4);
    EXPECT_EQ(c.expected, out) << "host float " << in;
  }
  const size_t count = sizeof limitedCases / sizeof limitedCases[0];
  std::vector<unsigned char> interleaved;
  for (size_t frame = 0; frame < count; ++frame) {
    const std::vector<unsigned char> &left = limitedCases[frame].bytes;
    const std::vector<unsigned char> &right = limitedCases[(frame + 1) % count].bytes;
    interleaved.insert(interleaved.end(), left.begin(), left.end());
    interleaved.insert(interleaved.end(), right.begin(), right.end());
  }
  std::vector<float> left(count, 12345.0f), right(count, 12345.0f);
  float *arrays[2] = {left.data(), right.data()};
  convertHostSamples(interleaved.data(), 32, 2, static_cast<int32_t>(count), arrays);
  for (size_t frame = 0; frame < count; ++frame) {
    EXPECT_EQ(limitedCases[frame].expected, left[frame]) << "frame " << frame;
    EXPECT_EQ(limitedCases[(frame + 1) % count].expected, right[frame]) << "frame " << frame;
  }
}

TEST(SampleConversion, InterleavedFramesGoToTheirChannelsInOrder) {
  // Three stereo frames, 16-bit, read from an odd address: the host's buffer
  // need not be aligned.
  std::vector<unsigned char> buffer = {0xEE, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x20,
                                       0x00, 0xE0, 0x00, 0x00, 0xFF, 0x7F};
  float left[3] = {9, 9, 9}, right[3] = {9, 9, 9};
  float *arrays[2] = {left, right};
  convertHostSamples(buffer.data() + 1, 16, 2, 3, arrays);
  EXPECT_EQ(0.5f, left[0]);
  EXPECT_EQ(-0.5f, right[0]);
  EXPECT_EQ(0.25f, left[1]);
  EXPECT_EQ(-0.25f, right[1]);
  EXPECT_EQ(0.0f, left[2]);
  EXPECT_EQ(0.999969482421875f, right[2]);
}

TEST(SampleConversion, EveryWidthKeepsFramesAndChannelsApart) {
  // Frame i, channel j holds the value i * 2 + j + 1 (in steps of the
  // width's own unit), so a swapped or shifted sample shows.
  for (int bits : {8, 16, 24, 32}) {
    const int frames = 5, channels = 2, width = bits / 8;
    std::vector<unsigned char> buffer(frames * channels * width + 3);
    unsigned char *start = buffer.data() + 3;
    for (int i = 0; i < frames * channels; ++i) {
      unsigned char *sample = start + i * width;
      int step = i + 1;
      if (bits == 8) sample[0] = static_cast<unsigned char>(128 + step);
      if (bits == 16) sample[0] = static_cast<unsigned char>(step), sample[1] = 0;
      if (bits == 24) sample[0] = static_cast<unsigned char>(step), sample[1] = 0, sample[2] = 0x80;
      if (bits == 32) {
        float value = static_cast<float>(step);
        memcpy(sample, &value, 4);
      }
    }
    float unit = bits == 8    ? 1.0f / 128
                 : bits == 16 ? 1.0f / 32768
                 : bits == 24 ? 1.0f / 8388608
                              : 1.0f / 32768;
    std::vector<float> left(frames), right(frames);
    float *arrays[2] = {left.data(), right.data()};
    convertHostSamples(start, bits, channels, frames, arrays);
    for (int i = 0; i < frames; ++i) {
      EXPECT_EQ((i * 2 + 1) * unit, left[i]) << bits << "-bit frame " << i;
      EXPECT_EQ((i * 2 + 2) * unit, right[i]) << bits << "-bit frame " << i;
    }
  }
}

TEST(SampleConversion, OnlyTheFourHostWidthsAreConvertible) {
  for (int bits : {8, 16, 24, 32}) EXPECT_TRUE(isConvertibleSampleWidth(bits)) << bits;
  for (int bits : {0, 1, 4, 7, 12, 20, 31, 33, 48, 64, -16, 65535})
    EXPECT_FALSE(isConvertibleSampleWidth(bits)) << bits;
}

} // namespace
