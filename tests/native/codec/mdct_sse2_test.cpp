/*
 * The inverse MDCT's SSE2 steps (libvorbis patch 0021) against the scalar
 * code of the same source file, built a second time without SSE2: the same
 * floats bit for bit, for every transform size a stream may declare (64 to
 * 8192) and buffers at every float offset from 16-byte alignment, under the
 * sanitizers (so a vector load past either end of a step's data is caught).
 */
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "mdct.h"
/* mdct.c compiled without SSE2, its functions renamed. */
void scalar_mdct_init(mdct_lookup *lookup, int n);
void scalar_mdct_clear(mdct_lookup *lookup);
void scalar_mdct_backward(mdct_lookup *init, float *in, float *out);
}

namespace {

/* Deterministic spectra: ordinary values, some exact zeros and a few very
 * small and very large ones, in the first half of the block as the
 * decoder leaves them (the second half is scratch). */
void fillSpectrum(float *block, int n, uint32_t seed) {
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    float value = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
    switch (seed & 15) {
    case 0: value = 0.0f; break;
    case 1: value *= 1e-30f; break;
    case 2: value *= 1e6f; break;
    default: break;
    }
    block[i] = i < n / 2 ? value : 12345.0f;
  }
}

class InverseMdct : public ::testing::TestWithParam<int> {};

TEST_P(InverseMdct, Sse2StepsGiveTheScalarFloatsAtEveryAlignment) {
  const int n = GetParam();
  mdct_lookup vectorLookup, scalarLookup;
  mdct_init(&vectorLookup, n);
  scalar_mdct_init(&scalarLookup, n);
  for (int offset = 0; offset < 4; ++offset) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      // Exactly n floats each, so the sanitizer sees any access outside.
      std::vector<float> vectorBlock(size_t(n) + size_t(offset));
      std::vector<float> scalarBlock(size_t(n) + size_t(offset));
      float *vectorData = vectorBlock.data() + offset;
      float *scalarData = scalarBlock.data() + offset;
      fillSpectrum(vectorData, n, seed * 7919u + uint32_t(n));
      memcpy(scalarData, vectorData, sizeof(float) * size_t(n));
      mdct_backward(&vectorLookup, vectorData, vectorData);
      scalar_mdct_backward(&scalarLookup, scalarData, scalarData);
      ASSERT_EQ(memcmp(vectorData, scalarData, sizeof(float) * size_t(n)), 0)
          << "n " << n << ", offset " << offset << ", seed " << seed;
    }
  }
  mdct_clear(&vectorLookup);
  scalar_mdct_clear(&scalarLookup);
}

INSTANTIATE_TEST_SUITE_P(EverySize, InverseMdct,
                         ::testing::Values(64, 128, 256, 512, 1024, 2048, 4096, 8192));

} // namespace
