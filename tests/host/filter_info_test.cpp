/*
 * Checks three entry points that answer the host without an open file. The record filled by
 * QueryCoolFilter is tested against a fixed byte layout: queried() first floods a larger buffer
 * with a pattern, so a stray write shows up as a changed byte. GetSuggestedSampleType gets guard
 * words around its 16-bit arguments for the same reason.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "host/entry_points.h"

namespace {

const uint8_t pattern = 0xA7;
enum { recordBytes = 200 };

struct Record {
  uint8_t bytes[recordBytes];
};

Record queried(int32_t *result) {
  Record record;
  memset(record.bytes, pattern, sizeof record.bytes);
  *result = QueryCoolFilter(record.bytes);
  return record;
}

TEST(QueryCoolFilter, WritesExactlyTheTableAndLeavesEveryOtherByte) {
  int32_t result = 0;
  Record record = queried(&result);
  EXPECT_EQ(1154, result);

  uint8_t expected[recordBytes];
  memset(expected, pattern, sizeof expected);
  // Eleven bytes include the terminator; bytes 11 to 23 must still hold the pattern.
  memcpy(expected + 0, "Ogg Vorbis", 11);
  const char *homePage = reinterpret_cast<const char *>(record.bytes + 24);
  size_t homeLength = strnlen(homePage, 80);
  ASSERT_LT(homeLength, 80u) << "home page must end within its 80 bytes";
  ASSERT_GT(homeLength, 0u);
  EXPECT_NE(nullptr, strstr(homePage, "vorbis")) << homePage;
  // The text comes from the record itself, so its exact wording is not pinned, but the bytes after
  // its terminator up to 103 must be untouched.
  memcpy(expected + 24, homePage, homeLength + 1);
  // Offsets 112, 122 and 130 are left out on purpose: those pairs must keep 0xA7.
  for (int offset : {104, 106, 108, 110, 114, 116, 118, 120, 124, 126, 128}) {
    expected[offset] = 0xFF;
    expected[offset + 1] = 0xFF;
  }
  const uint8_t flags[4] = {0x07, 0x09, 0x00, 0x00};
  memcpy(expected + 132, flags, 4);
  memcpy(expected + 136, "OGG", 4);
  // Little-endian 0x2000, which is 8192.
  const uint8_t chunk[4] = {0x00, 0x20, 0x00, 0x00};
  memcpy(expected + 140, chunk, 4);
  expected[144] = 0;

  for (int i = 0; i < recordBytes; ++i) EXPECT_EQ(expected[i], record.bytes[i]) << "byte " << i;
}

TEST(QueryCoolFilter, GivesTheSameBytesOnEveryCall) {
  int32_t first = 0, second = 0;
  Record a = queried(&first);
  Record b = queried(&second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(0, memcmp(a.bytes, b.bytes, sizeof a.bytes));
}

TEST(GetSuggestedSampleType, AsksForAtMostTwoChannelsAndClearsRateAndBits) {
  struct Case {
    uint16_t channels;
    uint16_t expected;
  };
  // The expected values follow a signed 16-bit comparison: 0x7FFF is above 2 and gives 2, while
  // 0x8000 reads as -32768 and gives 0.
  const Case cases[] = {{0, 0}, {1, 0},      {2, 0},      {3, 2},     {4, 2},
                        {8, 2}, {0x7FFF, 2}, {0x8000, 0}, {0xFFFF, 0}};
  for (const Case &c : cases) {
    int32_t rate = 44100;
    uint16_t guard[3] = {0xBEEF, 16, 0xBEEF};
    uint16_t channelGuard[3] = {0xBEEF, c.channels, 0xBEEF};
    GetSuggestedSampleType(&rate, &guard[1], &channelGuard[1]);
    EXPECT_EQ(c.expected, channelGuard[1]) << c.channels;
    EXPECT_EQ(0, rate);
    EXPECT_EQ(0, guard[1]);
    // Exactly 16 bits are written through each 16-bit pointer.
    EXPECT_EQ(0xBEEF, guard[0]);
    EXPECT_EQ(0xBEEF, guard[2]);
    EXPECT_EQ(0xBEEF, channelGuard[0]);
    EXPECT_EQ(0xBEEF, channelGuard[2]);
  }
}

TEST(FilterOptions, AnswersZeroForAnyArgument) {
  for (int32_t argument : {0, 1, -1, 0x7FFFFFFF, 2001}) EXPECT_EQ(0, FilterOptions(argument));
}

} // namespace
