/*
 * Settings word: every word unpacks to a complete record, packing the record
 * gives the word back (tag 2 without bit 31, tag 0 as 2001), and every record
 * packs to a word that unpacks to the fields of its mode within their limits.
 */
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <math.h>

#include "settings/settings_word.h"

namespace {

// Aborts instead of using assert, so the checks stay active under NDEBUG and libFuzzer reports the
// failing input.
void require(bool condition) {
  if (!condition) abort();
}

bool sameRecord(const EncoderSettings &a, const EncoderSettings &b) {
  return a.useMaxBitrate == b.useMaxBitrate && a.useMinBitrate == b.useMinBitrate &&
         a.mode == b.mode && a.qualityPosition == b.qualityPosition &&
         a.nominalBitrate == b.nominalBitrate && a.maxBitrate == b.maxBitrate &&
         a.minBitrate == b.minBitrate && a.constantBitrate == b.constantBitrate;
}

// Average-mode bitrates saturate at the nine-bit maximum instead of wrapping: 600 becomes 511, not
// 88.
uint32_t limited(uint32_t kbps) { return kbps >= 511u ? 511u : kbps; }

void checkWord(SettingsWord word) {
  EncoderSettings record;
  unpackSettings(word, &record);
  require(record.useMaxBitrate <= 1 && record.useMinBitrate <= 1);
  require(record.mode == Vbr || record.mode == Abr || record.mode == Cbr);
  // Fields of the other modes keep their defaults.
  if (record.mode != Vbr) require(record.qualityPosition == 500);
  if (record.mode != Abr) {
    require(record.useMaxBitrate == 0 && record.useMinBitrate == 0);
    require(record.nominalBitrate == 160 && record.maxBitrate == 320 && record.minBitrate == 1);
  }
  if (record.mode != Cbr) require(record.constantBitrate == 160);

  SettingsWord packed = packSettings(&record);
  // The low two bits are the tag. 2001 is 500 * 4 + 1, the default quality position above tag 1,
  // so a tag 0 word comes back changed; 0x80000002 comes back as 2.
  switch (word & 3u) {
  case 0: require(packed == 2001u); break;
  case 2: require(packed == (word & 0x7fffffffu)); break;
  default: require(packed == word); break;
  }
  // Needed for the words that change when packed: the new word must still unpack to the same
  // record.
  EncoderSettings again;
  unpackSettings(packed, &again);
  require(sameRecord(record, again));

  float quality = libraryQualityOfPosition(record.qualityPosition);
  require(isfinite(quality));
  // Exact equality holds only if the sum is done in double and rounded to float once; position 500
  // gives 0.3.
  require(quality == (float)((double)record.qualityPosition * 0.001 - 0.2));
}

void checkRecord(const EncoderSettings &record) {
  SettingsWord word = packSettings(&record);
  // Zero is the answer for an unknown mode, so no valid record may pack to it, even with every
  // field zero.
  if (record.mode > Cbr) {
    require(word == 0);
    return;
  }
  require(word != 0);
  EncoderSettings back;
  unpackSettings(word, &back);
  require(back.mode == record.mode);
  switch (record.mode) {
  // Unlike the average-mode bitrates, this 30-bit field drops its high bits: 0x40000001 comes back
  // as 1.
  case Vbr: require(back.qualityPosition == (record.qualityPosition & 0x3fffffffu)); break;
  case Abr:
    require(back.useMaxBitrate == (record.useMaxBitrate ? 1 : 0));
    require(back.useMinBitrate == (record.useMinBitrate ? 1 : 0));
    require(back.nominalBitrate == limited(record.nominalBitrate));
    require(back.maxBitrate == limited(record.maxBitrate));
    require(back.minBitrate == limited(record.minBitrate));
    require((word & 0x80000000u) == 0);
    break;
  default: require(back.constantBitrate == (record.constantBitrate & 0x3fffffffu)); break;
  }
  // Masking and limiting must settle in one pass, so packing the reduced record changes nothing
  // more.
  require(packSettings(&back) == word);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Once the input runs out the provider yields zeros, so even an empty input checks word 0 and an
  // all-zero record.
  checkWord(input.ConsumeIntegral<uint32_t>());

  EncoderSettings record;
  record.useMaxBitrate = input.ConsumeIntegral<uint8_t>();
  record.useMinBitrate = input.ConsumeIntegral<uint8_t>();
  // Mostly the three real modes, sometimes any value.
  uint32_t modeChoice = input.ConsumeIntegral<uint32_t>();
  // With bit 31 set the raw value stays, far above Cbr, and reaches the rejection branch;
  // otherwise 7, say, becomes mode 1.
  record.mode = (modeChoice & 0x80000000u) ? modeChoice : modeChoice % 3u;
  record.qualityPosition = input.ConsumeIntegral<uint32_t>();
  record.nominalBitrate = input.ConsumeIntegral<uint32_t>();
  record.maxBitrate = input.ConsumeIntegral<uint32_t>();
  record.minBitrate = input.ConsumeIntegral<uint32_t>();
  record.constantBitrate = input.ConsumeIntegral<uint32_t>();
  checkRecord(record);
  return 0;
}
