#include "encoder/managed_bitrate.h"

#include <vorbis/vorbisenc.h>

namespace {

/* The library's "no bound". */
const long noBitrateBound = -1;

/* The library wants bits per second. */
const long bitsPerSecondPerKbps = 1000;

} // namespace

bool libraryTakesManagedBitrate(int32_t channels, int32_t sampleRate, uint32_t nominalKbps) {
  /* None is taken above the ceiling; below it the product fits a long. */
  if (nominalKbps > managedBitrateSearchCeilingKbps) return false;
  const long nominal = static_cast<long>(nominalKbps) * bitsPerSecondPerKbps;
  vorbis_info scratch; /* lives for this call only */
  vorbis_info_init(&scratch);
  if (scratch.codec_setup == nullptr) return false; /* the set-up would write through it */
  int result = vorbis_encode_setup_managed(&scratch, channels, sampleRate, noBitrateBound, nominal,
                                           noBitrateBound);
  vorbis_info_clear(&scratch);
  return result == 0;
}

uint32_t nearestManagedBitrate(int32_t channels, int32_t sampleRate, uint32_t requestedKbps) {
  if (requestedKbps == 0) return 0;
  const uint32_t ceiling = managedBitrateSearchCeilingKbps;
  uint32_t start = requestedKbps < ceiling ? requestedKbps : ceiling;
  if (libraryTakesManagedBitrate(channels, sampleRate, start)) return start;
  /* Outward from the request, below before above: the first taken is the
   * nearest. */
  for (uint32_t distance = 1; distance < ceiling; ++distance) {
    const bool belowInRange = distance < start;
    const bool aboveInRange = start + distance <= ceiling;
    if (!belowInRange && !aboveInRange) break;
    if (belowInRange && libraryTakesManagedBitrate(channels, sampleRate, start - distance))
      return start - distance;
    if (aboveInRange && libraryTakesManagedBitrate(channels, sampleRate, start + distance))
      return start + distance;
  }
  return 0;
}
