/*
 * Converts encoder settings to and from one packed word whose low two bits tag the layout of the
 * rest. Unpacking first fills in every default, then overwrites only what the tagged layout
 * carries, so after a round trip the fields of the other modes hold defaults.
 */
#include "settings/settings_word.h"

/* Bit positions of the Abr fields. */
enum {
  // Above the two tag bits sit two flags, then three nine-bit fields at bits 4-12, 13-21 and
  // 22-30.
  abrUseMaxBit = 1u << 2,
  abrUseMinBit = 1u << 3,
  abrNominalShift = 4,
  abrMaxShift = 13,
  abrMinShift = 22,
  abrFieldMask = 511,
  positionShift = 2 /* Vbr position and Cbr bitrate start at bit 2 */
};

namespace {

void setDefaults(EncoderSettings *settings) {
  settings->useMaxBitrate = 0;
  settings->useMinBitrate = 0;
  settings->mode = Vbr;
  settings->qualityPosition = defaultQualityPosition;
  settings->nominalBitrate = defaultNominalBitrate;
  settings->maxBitrate = defaultMaxBitrate;
  settings->minBitrate = defaultMinBitrate;
  settings->constantBitrate = defaultConstantBitrate;
}

// Packing ORs the fields in unmasked, so a bitrate above 511 would spill into the bits above its
// own.
uint32_t limitAbrBitrate(uint32_t kbps) {
  return kbps >= abrBitrateLimit ? static_cast<uint32_t>(abrBitrateLimit) : kbps;
}

} // namespace

void unpackSettings(SettingsWord word, EncoderSettings *settings) {
  setDefaults(settings);
  switch (word & 3u) {
  case settingsTagVbr: settings->qualityPosition = word >> positionShift; return;
  case settingsTagAbr:
    settings->mode = Abr;
    settings->useMaxBitrate = (word & abrUseMaxBit) ? 1 : 0;
    settings->useMinBitrate = (word & abrUseMinBit) ? 1 : 0;
    // A nominal bitrate of 128 is stored as 128 << 4 = 2048; the shift brings it back and the mask
    // drops the two fields above it.
    settings->nominalBitrate = (word >> abrNominalShift) & abrFieldMask;
    settings->maxBitrate = (word >> abrMaxShift) & abrFieldMask;
    settings->minBitrate = (word >> abrMinShift) & abrFieldMask;
    return;
  case settingsTagCbr:
    settings->mode = Cbr;
    settings->constantBitrate = word >> positionShift;
    return;
  default: /* settingsTagDefaults */ return;
  }
}

SettingsWord packSettings(const EncoderSettings *settings) {
  switch (settings->mode) {
  case Vbr: return (settings->qualityPosition << positionShift) + settingsTagVbr;
  case Abr: {
    SettingsWord word = settingsTagAbr;
    if (settings->useMaxBitrate) word += abrUseMaxBit;
    if (settings->useMinBitrate) word += abrUseMinBit;
    word |= limitAbrBitrate(settings->nominalBitrate) << abrNominalShift;
    word |= limitAbrBitrate(settings->maxBitrate) << abrMaxShift;
    word |= limitAbrBitrate(settings->minBitrate) << abrMinShift;
    return word;
  }
  case Cbr: return (settings->constantBitrate << positionShift) + settingsTagCbr;
  default: return 0;
  }
}

// Position 700 gives 0.7 - 0.2 = 0.5, and position 0 gives -0.2.
float libraryQualityOfPosition(uint32_t qualityPosition) {
  return static_cast<float>(static_cast<double>(qualityPosition) * 0.001 - 0.2);
}
