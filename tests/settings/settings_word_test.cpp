#include <gtest/gtest.h>

#include "settings/settings_word.h"

namespace {

EncoderSettings defaults() {
  EncoderSettings s{};
  s.mode = Vbr;
  s.qualityPosition = 500;
  s.nominalBitrate = 160;
  s.maxBitrate = 320;
  s.minBitrate = 1;
  s.constantBitrate = 160;
  return s;
}

// Compares field by field rather than with memcmp, so padding bytes in the record cannot cause a
// mismatch.
void expectSameSettings(const EncoderSettings &expected, const EncoderSettings &actual) {
  EXPECT_EQ(expected.useMaxBitrate, actual.useMaxBitrate);
  EXPECT_EQ(expected.useMinBitrate, actual.useMinBitrate);
  EXPECT_EQ(expected.mode, actual.mode);
  EXPECT_EQ(expected.qualityPosition, actual.qualityPosition);
  EXPECT_EQ(expected.nominalBitrate, actual.nominalBitrate);
  EXPECT_EQ(expected.maxBitrate, actual.maxBitrate);
  EXPECT_EQ(expected.minBitrate, actual.minBitrate);
  EXPECT_EQ(expected.constantBitrate, actual.constantBitrate);
}

struct UnpackCase {
  const char *what;
  // Bits 0-1 are the tag: 1 Vbr, 2 Abr, 3 Cbr, 0 defaults. Vbr and Cbr keep their number in bits
  // 2-31, so 2001 = 500 * 4 + 1. Abr has its two flags in bits 2 and 3, then three 9-bit bitrates:
  // nominal from bit 4, maximum from bit 13, minimum from bit 22.
  SettingsWord word;
  EncoderSettings expected;
};

EncoderSettings vbrAt(uint32_t position) {
  EncoderSettings s = defaults();
  s.qualityPosition = position;
  return s;
}

// Quality position and constant bitrate stay at 500 and 160, since an Abr word has no room for
// them.
EncoderSettings abr(uint8_t useMax, uint8_t useMin, uint32_t nominal, uint32_t max, uint32_t min) {
  EncoderSettings s = defaults();
  s.mode = Abr;
  s.useMaxBitrate = useMax;
  s.useMinBitrate = useMin;
  s.nominalBitrate = nominal;
  s.maxBitrate = max;
  s.minBitrate = min;
  return s;
}

EncoderSettings cbrAt(uint32_t kbps) {
  EncoderSettings s = defaults();
  s.mode = Cbr;
  s.constantBitrate = kbps;
  return s;
}

TEST(UnpackSettings, EveryTagGivesItsFieldsAndDefaultsElsewhere) {
  const UnpackCase cases[] = {
      {"word 0 is all defaults", 0u, defaults()},
      {"tag 0 ignores the other bits", 0xFFFFFFFCu, defaults()},
      {"word 1 is Vbr at position 0", 1u, vbrAt(0)},
      {"all bits but bit 1: Vbr at 2^30-1", 0xFFFFFFFDu, vbrAt(0x3FFFFFFFu)},
      {"the default Vbr word", 2001u, vbrAt(500)},
      {"word 2 is Abr with zero bitrates, no defaults filled in", 2u, abr(0, 0, 0, 0, 0)},
      {"Abr 128/256/64 with both bounds", 0x1020080Eu, abr(1, 1, 128, 256, 64)},
      {"Abr bit 31 is ignored", 0x9020080Eu, abr(1, 1, 128, 256, 64)},
      {"Abr with every field at its limit", 0x7FFFFFFEu, abr(1, 1, 511, 511, 511)},
      {"word 3 is Cbr at 0 kbps", 3u, cbrAt(0)},
      {"the default Cbr word", 643u, cbrAt(160)},
      {"Cbr at 2^30-1 kbps", 0xFFFFFFFFu, cbrAt(0x3FFFFFFFu)},
  };
  for (const UnpackCase &c : cases) {
    SCOPED_TRACE(c.what);
    EncoderSettings actual;
    // The fill gives every field a wrong value first, so a field that unpackSettings leaves
    // unwritten shows up as a mismatch.
    memset(&actual, 0xA5, sizeof actual);
    unpackSettings(c.word, &actual);
    expectSameSettings(c.expected, actual);
  }
}

struct PackCase {
  const char *what;
  EncoderSettings settings;
  SettingsWord expected;
};

TEST(PackSettings, EachModeAndItsLimits) {
  EncoderSettings flagsAsAnyNonzero = abr(7, 200, 160, 320, 1);
  EncoderSettings badMode = defaults();
  badMode.mode = 3;
  // 0x680A02 is 1 << 22 plus 320 << 13 plus 160 << 4 plus tag 2. Abr bitrates above 511 are
  // limited to 511, while Vbr and Cbr numbers wrap: 2^30 shifted left by 2 leaves the 32-bit word,
  // and just the tag remains.
  const PackCase cases[] = {
      {"the default record", defaults(), 2001u},
      {"Abr defaults, bounds off", abr(0, 0, 160, 320, 1), 0x680A02u},
      {"Abr defaults, bounds on", abr(1, 1, 160, 320, 1), 0x680A0Eu},
      {"any nonzero flag counts as on", flagsAsAnyNonzero, 0x680A0Eu},
      {"Abr 128/256/64", abr(1, 1, 128, 256, 64), 0x1020080Eu},
      {"Abr nominal 600 stores 511", abr(0, 0, 600, 320, 1), 0x680000u | (511u << 4) | 2u},
      {"Abr nominal 511 stores 511", abr(0, 0, 511, 320, 1), 0x680000u | (511u << 4) | 2u},
      {"Abr nominal with all bits set stores 511", abr(0, 0, 0xFFFFFFFFu, 320, 1),
       0x680000u | (511u << 4) | 2u},
      {"Abr nominal 0 stores 0", abr(0, 0, 0, 320, 1), 0x680002u},
      {"Abr limits every bitrate, bit 31 stays 0", abr(1, 1, 0x80000000u, 0x80000000u, 0x80000000u),
       0x7FFFFFFEu},
      {"the default Cbr record", cbrAt(160), 643u},
      {"Vbr at 2^30 wraps to position 0", vbrAt(0x40000000u), 1u},
      {"Cbr at 2^30 wraps to 0 kbps", cbrAt(0x40000000u), 3u},
      {"a mode outside the three packs to 0", badMode, 0u},
  };
  for (const PackCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, packSettings(&c.settings));
  }
}

TEST(SettingsRoundTrip, PackingAnUnpackedWordKeepsTagsOneAndThreeClearsBit31OfTagTwo) {
  const SettingsWord words[] = {1u,          5u,          2001u,      0xFFFFFFFDu, 3u,
                                643u,        0xFFFFFFFFu, 2u,         0x1020080Eu, 0x9020080Eu,
                                0xFFFFFFFEu, 0x80000002u, 0x12345676u};
  for (SettingsWord word : words) {
    SCOPED_TRACE(word);
    EncoderSettings settings;
    unpackSettings(word, &settings);
    SettingsWord expected = (word & 3u) == 2u ? word & 0x7FFFFFFFu : word;
    EXPECT_EQ(expected, packSettings(&settings));
  }
}

// Tag 0 does not survive a round trip: it unpacks to the default record, whose mode is Vbr at 500,
// and that packs to 2001.
TEST(SettingsRoundTrip, EveryTagZeroWordPacksToTheDefaultVbrWord) {
  for (SettingsWord word : {0u, 4u, 0xFFFFFFFCu, 0x80000000u, 0x12345678u}) {
    EncoderSettings settings;
    unpackSettings(word, &settings);
    EXPECT_EQ(2001u, packSettings(&settings)) << word;
  }
}

TEST(SettingsRoundTrip, UnpackingAPackedRecordGivesBackItsModeFields) {
  const EncoderSettings records[] = {vbrAt(0),
                                     vbrAt(1200),
                                     vbrAt(0x3FFFFFFFu),
                                     abr(1, 0, 1, 511, 0),
                                     abr(0, 1, 320, 128, 96),
                                     cbrAt(1),
                                     cbrAt(0x3FFFFFFFu)};
  for (const EncoderSettings &record : records) {
    EncoderSettings back;
    unpackSettings(packSettings(&record), &back);
    expectSameSettings(record, back);
  }
}

TEST(LibraryQuality, PositionMapsOntoTheEncoderScale) {
  EXPECT_FLOAT_EQ(-0.2f, libraryQualityOfPosition(0));
  EXPECT_EQ(0.0f, libraryQualityOfPosition(200));
  // The expected value is computed in double and narrowed once at the end, because the comparison
  // is exact.
  EXPECT_EQ((float)(500 * 0.001 - 0.2), libraryQualityOfPosition(500));
  EXPECT_EQ(0.3f, libraryQualityOfPosition(500));
  EXPECT_EQ(1.0f, libraryQualityOfPosition(1200));
  // The largest position must be taken as unsigned; read as -1 it would give about -0.201.
  EXPECT_EQ((float)(4294967295.0 * 0.001 - 0.2), libraryQualityOfPosition(0xFFFFFFFFu));
}

} // namespace
