/* flthost's table of the encoder's limits is what the library accepts:
 * at the edges of every band and around them, nominal bitrates just inside
 * are taken and just outside refused, and VBR takes every rate up to its
 * highest. The module's writer, which asks the library instead, holds every
 * bitrate to the table's nearest. */
#include <gtest/gtest.h>

#include <vector>

#include <vorbis/vorbisenc.h>

#include "encoder/managed_bitrate.h"
#include "encoder_limits.h"

namespace {

bool libraryTakesManaged(int channels, int32_t rate, long kbps) {
  vorbis_info info;
  vorbis_info_init(&info);
  int result = vorbis_encode_init(&info, channels, rate, -1, kbps * 1000, -1);
  vorbis_info_clear(&info);
  return result == 0;
}

bool libraryTakesVbr(int channels, int32_t rate, float quality) {
  vorbis_info info;
  vorbis_info_init(&info);
  int result = vorbis_encode_init_vbr(&info, channels, rate, quality);
  vorbis_info_clear(&info);
  return result == 0;
}

/* Every rate where the answer may change, and a few between. */
const int32_t bandEdgeRates[] = {1,     7999,  8000,  8001,  8999,  9000,  9001,
                                 11025, 14999, 15000, 15001, 16000, 19000, 19001,
                                 22050, 25999, 26000, 26001, 32000, 39999, 40000,
                                 40001, 44100, 48000, 50000, 50001, 96000, 200000};

TEST(EncoderLimits, ManagedBitrateTableIsWhatTheLibraryAccepts) {
  for (int channels = 1; channels <= 2; ++channels) {
    for (int32_t rate : bandEdgeRates) {
      uint32_t lowest = 0, highest = 0;
      if (!managedBitrateRange(rate, channels, &lowest, &highest)) {
        for (long kbps : {8L, 32L, 64L, 128L, 256L, 500L})
          EXPECT_FALSE(libraryTakesManaged(channels, rate, kbps)) << rate << " Hz " << kbps;
        continue;
      }
      EXPECT_FALSE(libraryTakesManaged(channels, rate, lowest - 1)) << rate << " Hz, " << channels;
      EXPECT_TRUE(libraryTakesManaged(channels, rate, lowest)) << rate << " Hz, " << channels;
      EXPECT_TRUE(libraryTakesManaged(channels, rate, (lowest + highest) / 2)) << rate;
      EXPECT_TRUE(libraryTakesManaged(channels, rate, highest)) << rate << " Hz, " << channels;
      EXPECT_FALSE(libraryTakesManaged(channels, rate, highest + 1)) << rate << " Hz, " << channels;
    }
  }
}

TEST(EncoderLimits, TheWriterHoldsEveryBitrateToTheTablesNearest) {
  // Requests around both edges of every band, within it, far beyond it and
  // beyond the search's ceiling; 0 stands for "no nominal" and for a rate
  // without any managed setup.
  for (int channels = 1; channels <= 2; ++channels) {
    for (int32_t rate : bandEdgeRates) {
      uint32_t lowest = 0, highest = 0;
      bool managed = managedBitrateRange(rate, channels, &lowest, &highest);
      std::vector<uint32_t> requests = {1,
                                        2,
                                        128,
                                        511,
                                        600,
                                        managedBitrateSearchCeilingKbps - 1,
                                        managedBitrateSearchCeilingKbps,
                                        managedBitrateSearchCeilingKbps + 1,
                                        0x3FFFFFFF};
      if (managed) {
        for (uint32_t kbps : {lowest - 1, lowest, lowest + 1, (lowest + highest) / 2, highest - 1,
                              highest, highest + 1})
          requests.push_back(kbps);
      }
      for (uint32_t kbps : requests) {
        uint32_t expected = !managed ? 0 : kbps < lowest ? lowest : kbps > highest ? highest : kbps;
        EXPECT_EQ(expected, nearestManagedBitrate(channels, rate, kbps))
            << kbps << " kbps at " << rate << " Hz, " << channels << " channels";
      }
      EXPECT_EQ(0u, nearestManagedBitrate(channels, rate, 0)) << "no nominal at " << rate << " Hz";
      EXPECT_FALSE(libraryTakesManaged(channels, rate, managedBitrateSearchCeilingKbps))
          << rate << " Hz";
    }
  }
}

TEST(EncoderLimits, VbrTakesEveryRateUpToItsHighest) {
  for (int channels = 1; channels <= 2; ++channels) {
    for (int32_t rate : {1, 1000, 8000, 44100, 96000, int32_t(highestVbrSampleRate)}) {
      EXPECT_TRUE(libraryTakesVbr(channels, rate, -0.1f)) << rate;
      EXPECT_TRUE(libraryTakesVbr(channels, rate, 1.0f)) << rate;
    }
    EXPECT_FALSE(libraryTakesVbr(channels, highestVbrSampleRate + 1, 0.3f));
  }
}

} // namespace
