/*
 * The mapping of a link's channels onto the reader's layout, as a stage on
 * its own: the coefficients by speaker position, what holds for every pair
 * of named layouts, channels without positions, and the exact floats of an
 * unchanged layout. Built for Windows and natively.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "decoder/pipeline/channel_layout.h"

namespace {

/* Coefficients by output channel, then input channel. */
typedef std::vector<std::vector<double>> Matrix;

/* What the stage does to each input channel alone: one frame with 1.0 on
 * that channel, at scale 1. */
Matrix measuredMatrix(ChannelLayout source, ChannelLayout target) {
  ChannelMap map = {};
  prepareChannelMap(&map, source, target, 1.0f);
  Matrix matrix(target.channels, std::vector<double>(source.channels));
  std::vector<float> ones(source.channels), zeros(source.channels);
  std::vector<float> output(target.channels);
  for (int c = 0; c < source.channels; ++c) {
    std::vector<const float *> input(source.channels);
    for (int k = 0; k < source.channels; ++k) input[k] = k == c ? &ones[k] : &zeros[k];
    ones[c] = 1.0f;
    mapChannelStep(&map, input.data(), 1, output.data(), target.channels, 1);
    for (int o = 0; o < target.channels; ++o) matrix[o][c] = output[o];
  }
  return matrix;
}

void expectMatrix(const Matrix &expected, const Matrix &got) {
  ASSERT_EQ(expected.size(), got.size());
  for (size_t o = 0; o < expected.size(); ++o) {
    ASSERT_EQ(expected[o].size(), got[o].size());
    for (size_t c = 0; c < expected[o].size(); ++c)
      EXPECT_NEAR(expected[o][c], got[o][c], 1e-5) << "input " << c << " on output " << o;
  }
}

struct MixCase {
  int from;
  int to;
  Matrix matrix;
};

TEST(ChannelMap, DownmixesToStereoWithTheOggOpusMatrices) {
  /* RFC 7845, section 5.1.1.5, in the Vorbis order. */
  const MixCase cases[] = {
      {3, 2, {{0.585786, 0.414214, 0}, {0, 0.414214, 0.585786}}},
      {4, 2, {{0.422650, 0, 0.366025, 0.211325}, {0, 0.422650, 0.211325, 0.366025}}},
      {5,
       2,
       {{0.650802, 0.460186, 0, 0.563611, 0.325401}, {0, 0.460186, 0.650802, 0.325401, 0.563611}}},
      {6,
       2,
       {{0.529067, 0.374107, 0, 0.458186, 0.264534, 0.374107},
        {0, 0.374107, 0.529067, 0.264534, 0.458186, 0.374107}}},
      {7,
       2,
       {{0.455310, 0.321953, 0, 0.394310, 0.227655, 0.278819, 0.321953},
        {0, 0.321953, 0.455310, 0.227655, 0.394310, 0.278819, 0.321953}}},
      {8,
       2,
       {{0.388631, 0.274804, 0, 0.336565, 0.194316, 0.336565, 0.194316, 0.274804},
        {0, 0.274804, 0.388631, 0.194316, 0.336565, 0.194316, 0.336565, 0.274804}}},
  };
  for (const MixCase &mix : cases) {
    SCOPED_TRACE(mix.from);
    expectMatrix(mix.matrix,
                 measuredMatrix(vorbisChannelLayout(mix.from), vorbisChannelLayout(mix.to)));
  }
}

TEST(ChannelMap, UpmixesOntoTheFrontsAndFoldsMissingSpeakersIntoTheNearest) {
  const MixCase cases[] = {
      /* Mono on the front left and right at its own level, whatever else
       * the layout has; stereo on the front left and right. */
      {1, 2, {{1}, {1}}},
      {1, 3, {{1}, {0}, {1}}},
      {1, 6, {{1}, {0}, {1}, {0}, {0}, {0}}},
      {2, 3, {{1, 0}, {0, 0}, {0, 1}}},
      {2, 6, {{1, 0}, {0, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}}},
      /* A mono output: the mean of the stereo downmix's sides. */
      {2, 1, {{0.5, 0.5}}},
      {3, 1, {{0.292893, 0.414214, 0.292893}}},
      {6, 1, {{0.264534, 0.374107, 0.264534, 0.361360, 0.361360, 0.374107}}},
      /* 5.1 onto 7.1: every speaker has its place, the sides stay silent. */
      {6,
       8,
       {{1, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 1, 0, 0},
        {0, 0, 0, 0, 1, 0},
        {0, 0, 0, 0, 0, 1}}},
      /* 7.1 onto 5.1: each side joins the rear on its side. */
      {8,
       6,
       {{1, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0, 0, 0},
        {0, 0, 0, 1, 0, 1, 0, 0},
        {0, 0, 0, 0, 1, 0, 1, 0},
        {0, 0, 0, 0, 0, 0, 0, 1}}},
      /* 7.1 onto 6.1: both rears on the rear centre at -3 dB. */
      {8,
       7,
       {{1, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0, 0, 0},
        {0, 0, 0, 1, 0, 0, 0, 0},
        {0, 0, 0, 0, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0.707107, 0.707107, 0},
        {0, 0, 0, 0, 0, 0, 0, 1}}},
      /* 6.1 onto 5.1: the rear centre on both rears at -3 dB. */
      {7,
       6,
       {{1, 0, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0, 0},
        {0, 0, 0, 1, 0, 0.707107, 0},
        {0, 0, 0, 0, 1, 0.707107, 0},
        {0, 0, 0, 0, 0, 0, 1}}},
      /* Quadraphonic onto L C R: the rears on the fronts, normalised as
       * for stereo; nothing on the centre. */
      {4, 3, {{0.422650, 0, 0.366025, 0.211325}, {0, 0, 0, 0}, {0, 0.422650, 0.211325, 0.366025}}},
  };
  for (const MixCase &mix : cases) {
    SCOPED_TRACE(std::to_string(mix.from) + " onto " + std::to_string(mix.to));
    expectMatrix(mix.matrix,
                 measuredMatrix(vorbisChannelLayout(mix.from), vorbisChannelLayout(mix.to)));
  }
}

/* The channel on the other side of the same kind, in the Vorbis order. */
int mirrored(int channels, int channel) {
  static const int mirrors[8][8] = {
      {0},
      {1, 0},
      {2, 1, 0},
      {1, 0, 3, 2},
      {2, 1, 0, 4, 3},
      {2, 1, 0, 4, 3, 5},
      {2, 1, 0, 4, 3, 5, 6},
      {2, 1, 0, 4, 3, 6, 5, 7},
  };
  return mirrors[channels - 1][channel];
}

TEST(ChannelMap,
     EveryPairOfNamedLayoutsHearsEveryChannelSymmetricallyAndPeaksNoHigherThanOpusfile) {
  for (int from = 1; from <= 8; ++from) {
    for (int to = 1; to <= 8; ++to) {
      SCOPED_TRACE(std::to_string(from) + " onto " + std::to_string(to));
      Matrix matrix = measuredMatrix(vorbisChannelLayout(from), vorbisChannelLayout(to));
      for (int c = 0; c < from; ++c) {
        double heard = 0;
        for (int o = 0; o < to; ++o) heard += fabs(matrix[o][c]);
        EXPECT_GT(heard, 0.1) << "input " << c << " is lost";
      }
      /* An input within full scale gives an output within it (up to 4
       * channels) or within twice it, as opusfile's stereo downmix. */
      double limit = from <= 4 ? 1.0 : 2.0;
      for (int o = 0; o < to; ++o) {
        double sum = 0;
        for (int c = 0; c < from; ++c) sum += fabs(matrix[o][c]);
        EXPECT_LE(sum, limit + 1e-6) << "output " << o;
      }
      for (int o = 0; o < to; ++o)
        for (int c = 0; c < from; ++c)
          EXPECT_EQ(matrix[o][c], matrix[mirrored(to, o)][mirrored(from, c)])
              << "input " << c << ", output " << o;
    }
  }
}

TEST(ChannelMap, ChannelsWithoutPositionsKeepTheFirstInWavOrderAndSilenceTheMissing) {
  struct NumberCase {
    ChannelLayout from;
    ChannelLayout to;
    std::vector<int> sourceOfOutput; /* by output channel; -1 silent */
  };
  /* The Vorbis channel of each WAV slot of 8 and of 6 channels. */
  const std::vector<int> eightInWavOrder = {0, 2, 1, 7, 5, 6, 3, 4};
  const NumberCase cases[] = {
      {vorbisChannelLayout(10), vorbisChannelLayout(12), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1}},
      {vorbisChannelLayout(12), vorbisChannelLayout(10), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {vorbisChannelLayout(1), vorbisChannelLayout(10), {0, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {vorbisChannelLayout(10), vorbisChannelLayout(2), {0, 1}},
      {unnamedChannelLayout(6), vorbisChannelLayout(2), {0, 1}},
      {unnamedChannelLayout(2), unnamedChannelLayout(6), {0, 1, -1, -1, -1, -1}},
      /* Vorbis output channel c is the speaker of WAV slot k: it takes input k. */
      {vorbisChannelLayout(10), vorbisChannelLayout(8), {0, 2, 1, 6, 7, 4, 5, 3}},
      /* WAV slot k of the output takes the speaker of slot k. */
      {vorbisChannelLayout(8), vorbisChannelLayout(10), {0, 2, 1, 7, 5, 6, 3, 4, -1, -1}},
      {vorbisChannelLayout(6), unnamedChannelLayout(6), {0, 2, 1, 5, 3, 4}},
  };
  for (int slot = 0; slot < 8; ++slot)
    EXPECT_EQ(eightInWavOrder[slot], vorbisChannelOfWavSlot(8, slot));
  for (const NumberCase &pair : cases) {
    SCOPED_TRACE(std::to_string(pair.from.channels) + " onto " + std::to_string(pair.to.channels));
    Matrix matrix = measuredMatrix(pair.from, pair.to);
    for (int o = 0; o < pair.to.channels; ++o)
      for (int c = 0; c < pair.from.channels; ++c)
        EXPECT_EQ(pair.sourceOfOutput[o] == c ? 1.0 : 0.0, matrix[o][c])
            << "output " << o << ", input " << c;
  }
}

/* Floats of every kind the decoder gives: beyond full scale, negative
 * zero, the smallest subnormal. */
const float awkward[] = {0.5f, -1.75f, -0.0f, 1.4e-45f, 3.0f, -0.25f, 0.0f, 1.0f};

bool sameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(ChannelMap, AnUnchangedLayoutIsEachSampleTimesTheScaleExactly) {
  const int frames = 8;
  for (ChannelLayout layout :
       {vorbisChannelLayout(1), vorbisChannelLayout(2), vorbisChannelLayout(6),
        vorbisChannelLayout(8), vorbisChannelLayout(11)}) {
    SCOPED_TRACE(layout.channels);
    std::vector<std::vector<float>> planes(layout.channels);
    std::vector<const float *> input;
    for (int c = 0; c < layout.channels; ++c) {
      for (int i = 0; i < frames; ++i) planes[c].push_back(awkward[(i + c) % 8]);
      input.push_back(planes[c].data());
    }
    ChannelMap map = {};
    prepareChannelMap(&map, layout, layout, 32768.0f);
    std::vector<float> interleaved(frames * layout.channels);
    mapChannelStep(&map, input.data(), frames, interleaved.data(), layout.channels, 1);
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < layout.channels; ++c)
        EXPECT_TRUE(sameBits(planes[c][i] * 32768.0f, interleaved[i * layout.channels + c]))
            << "frame " << i << ", channel " << c;
  }
}

TEST(ChannelMap, OneArrayPerChannelHoldsWhatInterleavingHoldsAndAChangedLinkRemakesTheMap) {
  const int frames = 8;
  std::vector<std::vector<float>> planes(6);
  std::vector<const float *> input;
  for (int c = 0; c < 6; ++c) {
    for (int i = 0; i < frames; ++i) planes[c].push_back(awkward[(i + 3 * c) % 8] * (c + 1));
    input.push_back(planes[c].data());
  }
  ChannelMap map = {};
  /* The same map record through a chain of links: 5.1, mono, 5.1 again,
   * each onto stereo. */
  for (int channels : {6, 1, 6}) {
    SCOPED_TRACE(channels);
    prepareChannelMap(&map, vorbisChannelLayout(channels), vorbisChannelLayout(2), 32768.0f);
    Matrix matrix = measuredMatrix(vorbisChannelLayout(channels), vorbisChannelLayout(2));
    std::vector<float> interleaved(frames * 2), planar(frames * 2, 99.0f);
    mapChannelStep(&map, input.data(), frames, interleaved.data(), 2, 1);
    mapChannelStep(&map, input.data(), frames, planar.data(), 1, frames);
    for (int i = 0; i < frames; ++i) {
      for (int o = 0; o < 2; ++o) {
        EXPECT_TRUE(sameBits(interleaved[i * 2 + o], planar[o * frames + i])) << "frame " << i;
        double expected = 0;
        for (int c = 0; c < channels; ++c) expected += matrix[o][c] * planes[c][i] * 32768.0;
        EXPECT_NEAR(expected, interleaved[i * 2 + o], 1e-3 + fabs(expected) * 1e-6)
            << "frame " << i;
      }
    }
  }
}

} // namespace
