/*
 * Soak: thousands of open/read/close and open/write/close cycles and
 * probes, natively under the sanitizers. After a warm-up, nothing may grow:
 * not the handles or blocks of the stand-in, not the bytes the allocator
 * holds. LeakSanitizer checks the rest at exit. OVF_SOAK_CYCLES sets the
 * number of cycles (a longer soak: see README, Hardening).
 */
#include <gtest/gtest.h>

#include <sanitizer/allocator_interface.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "decoder/ogg_reader.h"
#include "host/entry_points.h"
#include "native_files.h"
#include "win32_shim_control.h"

namespace {

int soakCycles(int standard) {
  const char *wanted = getenv("OVF_SOAK_CYCLES");
  return wanted && atoi(wanted) > 0 ? atoi(wanted) : standard;
}

struct Usage {
  int handles;
  long blocks;
  size_t heapBytes;
  int threads;
};

Usage usageNow() {
  return Usage{shimOpenHandleCount(), shimLiveLocalBlocks(),
               __sanitizer_get_current_allocated_bytes(), shimRunningThreadCount()};
}

void expectNoGrowth(const Usage &before, const Usage &after, int cycles) {
  EXPECT_EQ(after.handles, before.handles) << "after " << cycles << " cycles";
  EXPECT_EQ(after.blocks, before.blocks) << "after " << cycles << " cycles";
  EXPECT_EQ(after.heapBytes, before.heapBytes) << "after " << cycles << " cycles";
  EXPECT_EQ(after.threads, 0) << "after " << cycles << " cycles";
  printf(
      "soak: %d cycles, handles %d -> %d, local blocks %ld -> %ld, heap bytes %zu -> %zu, threads "
      "%d -> %d\n",
      cycles, before.handles, after.handles, before.blocks, after.blocks, before.heapBytes,
      after.heapBytes, before.threads, after.threads);
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    samples = nativeToneSamples(4410, 2, 44100);
    path = scratch.path("soak.ogg");
    ASSERT_TRUE(writeOnce(path));
  }

  bool writeOnce(const std::string &target) {
    int32_t chunk = 0;
    OggWriter *writer = OpenFilterOutput(target.c_str(), 44100, 16, 2, 0, &chunk, 0);
    if (writer == nullptr) return false;
    WriteFilterOutput(writer, samples.data(), (int32_t)samples.size());
    return CloseFilterOutput(writer) == 0;
  }

  bool readOnce() {
    int32_t rate = 0, chunk = 0;
    uint16_t bits = 0, channels = 0;
    OggReader *reader = OpenFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
    if (reader == nullptr) return false;
    char text[1100];
    FilterGetFileSize(reader);
    FilterOptionsString(reader, text);
    while (ReadFilterInput(reader, buffer, sizeof buffer) == (int32_t)sizeof buffer) {
    }
    return CloseFilterInput(reader) == 0;
  }

  NativeScratch scratch;
  std::string path;
  std::vector<unsigned char> samples;
  unsigned char buffer[8192];
};

TEST_F(Soak, ThousandsOfReadCyclesLeaveNothingBehind) {
  const int cycles = soakCycles(3000);
  // Processors to spare, whatever the machine has: every cycle runs the
  // reader's workers, and the cycles show it did.
  shimSetProcessorCount(4);
  ASSERT_TRUE(readOnce());
  /* The cycles run the reader's workers: two of them, on segments short
   * enough for this short file. */
  setParallelDecodeForTesting(2, 2048);
  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = OpenFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(ReadFilterInput(reader, buffer, sizeof buffer), (int32_t)sizeof buffer);
  EXPECT_EQ(parallelDecodeCounts(reader).workersStarted, 2);
  EXPECT_EQ(CloseFilterInput(reader), 0);
  const Usage before = usageNow();
  const long startedBefore = shimStartedThreadCount();
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(readOnce()) << "cycle " << i;
  EXPECT_EQ(shimStartedThreadCount() - startedBefore, 2 * cycles) << "two workers per read";
  shimSetProcessorCount(0);
  expectNoGrowth(before, usageNow(), cycles);
  setParallelDecodeForTesting(0, 0);
}

TEST_F(Soak, ThousandsOfWriteCyclesLeaveNothingBehind) {
  const int cycles = soakCycles(1000);
  const std::string target = scratch.path("written.ogg");
  ASSERT_TRUE(writeOnce(target));
  const Usage before = usageNow();
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(writeOnce(target)) << "cycle " << i;
  expectNoGrowth(before, usageNow(), cycles);
}

TEST_F(Soak, ThousandsOfProbesLeaveNothingBehind) {
  const int cycles = soakCycles(3000);
  const std::string notOgg = scratch.path("not.ogg");
  ASSERT_TRUE(nativeWriteFile(notOgg, std::vector<unsigned char>(100, 'x')));
  ASSERT_EQ(FilterUnderstandsFormat(path.c_str()), 1);
  const Usage before = usageNow();
  for (int i = 0; i < cycles; ++i) {
    ASSERT_EQ(FilterUnderstandsFormat(path.c_str()), 1) << "cycle " << i;
    ASSERT_EQ(FilterUnderstandsFormat(notOgg.c_str()), 0) << "cycle " << i;
  }
  expectNoGrowth(before, usageNow(), cycles);
}

} // namespace
