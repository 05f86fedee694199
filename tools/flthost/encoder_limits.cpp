/*
 * Two checks on managed bitrates: a table lookup gives the nominal range accepted for a sample
 * rate and channel count, and a comparison finds an ABR bound that lies on the wrong side of its
 * average. A settings word is unpacked into the same request that options would fill, so one rule
 * judges both. Nothing here prints or keeps state; callers get a range or a message to show.
 */
#include "encoder_limits.h"

#include "settings/settings_word.h"

namespace {

/* Sample rates from lowestRate to highestRate take nominal bitrates from
 * lowestKbps to highestKbps. The one-rate bands are where the setups of two
 * neighbouring rate families overlap. */
struct ManagedBand {
  int channels;
  int32_t lowestRate, highestRate;
  uint32_t lowestKbps, highestKbps;
};

// For one channel count the bands neither overlap nor leave a gap from 8000 to 50000 Hz, and both
// ends are inclusive, so at most one row matches and the row order does not matter. 44100 Hz
// stereo falls in 40001 to 50000 and gives 45 to 500 kbps.
const ManagedBand managedBands[] = {
    {1, 8000, 8999, 8, 42},     {1, 9000, 9000, 8, 50},     {1, 9001, 14999, 12, 50},
    {1, 15000, 15000, 12, 100}, {1, 15001, 19000, 16, 100}, {1, 19001, 25999, 16, 90},
    {1, 26000, 26000, 16, 190}, {1, 26001, 39999, 30, 190}, {1, 40000, 40000, 30, 240},
    {1, 40001, 50000, 32, 240}, {2, 8000, 8999, 12, 84},    {2, 9000, 9000, 12, 100},
    {2, 9001, 14999, 16, 100},  {2, 15000, 15000, 16, 200}, {2, 15001, 19000, 24, 200},
    {2, 19001, 25999, 30, 180}, {2, 26000, 26000, 30, 380}, {2, 26001, 39999, 36, 380},
    {2, 40000, 40000, 36, 500}, {2, 40001, 50000, 45, 500},
};

} // namespace

bool managedBitrateRange(int32_t sampleRate, int channels, uint32_t *lowestKbps,
                         uint32_t *highestKbps) {
  for (const ManagedBand &band : managedBands) {
    if (band.channels == channels && sampleRate >= band.lowestRate &&
        sampleRate <= band.highestRate) {
      *lowestKbps = band.lowestKbps;
      *highestKbps = band.highestKbps;
      return true;
    }
  }
  // Reached for rates such as 7999 or 50001 Hz and for more than two channels; the two outputs are
  // then left as the caller had them.
  return false;
}

std::string abrBoundsProblem(const AbrRequest &request, const std::string &minimumName,
                             const std::string &maximumName, const std::string &averageName) {
  if (request.averageKbps == 0) return std::string();
  // A bound equal to the average passes. The minimum is tested first, so when both bounds are
  // wrong only the minimum is reported.
  if (request.useMinimum && request.minimumKbps > request.averageKbps)
    return minimumName + " is above the average of " + averageName +
           "; the minimum must not exceed the average";
  if (request.useMaximum && request.maximumKbps < request.averageKbps)
    return maximumName + " is below the average of " + averageName +
           "; the maximum must not be under the average";
  return std::string();
}

std::string abrBoundsProblemOfWord(SettingsWord word, const std::string &wordName) {
  EncoderSettings settings;
  unpackSettings(word, &settings);
  if (settings.mode != Abr) return std::string();
  AbrRequest request;
  request.averageKbps = settings.nominalBitrate;
  request.useMinimum = settings.useMinBitrate != 0;
  request.minimumKbps = settings.minBitrate;
  request.useMaximum = settings.useMaxBitrate != 0;
  request.maximumKbps = settings.maxBitrate;
  // With a minimum of 200 and an average of 128 the message begins "the minimum 200 of", then
  // wordName, then "is above the average of its ABR 128".
  return abrBoundsProblem(request,
                          "the minimum " + std::to_string(settings.minBitrate) + " of " + wordName,
                          "the maximum " + std::to_string(settings.maxBitrate) + " of " + wordName,
                          "its ABR " + std::to_string(settings.nominalBitrate));
}
