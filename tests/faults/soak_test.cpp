/*
 * Soak under Wine: thousands of open/read/close and open/write/close cycles
 * and probes through the loaded module. After a warm-up nothing may grow:
 * the module's live file handles, LocalAlloc blocks, C runtime heap blocks,
 * streams, event and thread handles and running threads (counted at its
 * imports) stay exactly where they were, the file can be opened exclusively
 * again, and the process's private memory stays within a small allowance for
 * the heap's own bookkeeping.
 * OVF_SOAK_CYCLES sets the number of cycles (a longer soak: README,
 * Hardening).
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

#include <math.h>
#include <string>
#include <vector>

#include "module_faults.h"
#include "test_files.h"

namespace {

int soakCycles(int standard) {
  const char *wanted = getenv("OVF_SOAK_CYCLES");
  return wanted && atoi(wanted) > 0 ? atoi(wanted) : standard;
}

SIZE_T privateBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PagefileUsage;
}

bool nobodyHoldsOpen(const std::string &path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

/* Growth of private memory that heap bookkeeping may explain. */
const SIZE_T memoryAllowance = 2u << 20;

class WineSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.loaded());
    ASSERT_TRUE(installModuleFaults(module->library));
    samples.resize(4410 * 2);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = (int16_t)lrint(12000.0 * sin((double)i * 0.031) + 3000.0 * sin((double)i * 0.5));
    path = folder.path("soak.ogg");
    ASSERT_TRUE(writeOnce(path));
  }
  void TearDown() override { removeModuleFaults(); }

  bool writeOnce(const std::string &target) {
    int32_t chunk = 0;
    OggWriter *writer = module->openFilterOutput(target.c_str(), 44100, 16, 2, 0, &chunk, 0);
    if (writer == nullptr) return false;
    module->writeFilterOutput(writer, samples.data(), (int32_t)(samples.size() * 2));
    return module->closeFilterOutput(writer) == 0;
  }

  bool readOnce() {
    int32_t rate = 0, chunk = 0;
    uint16_t bits = 0, channels = 0;
    OggReader *reader = module->openFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
    if (reader == nullptr) return false;
    char text[1100];
    module->filterGetFileSize(reader);
    module->filterOptionsString(reader, text);
    while (module->readFilterInput(reader, buffer, sizeof buffer) == (int32_t)sizeof buffer) {
    }
    return module->closeFilterInput(reader) == 0;
  }

  void expectNoGrowth(const Leftovers &before, SIZE_T memoryBefore, int cycles, const char *what) {
    const Leftovers after = currentLeftovers();
    const SIZE_T memoryAfter = privateBytes();
    EXPECT_EQ(after, before);
    EXPECT_TRUE(nobodyHoldsOpen(path));
    EXPECT_GT(memoryBefore, 0u);
    EXPECT_LT(memoryAfter, memoryBefore + memoryAllowance);
    printf(
        "soak: %s %d cycles, handles %ld -> %ld, local blocks %ld -> %ld, heap blocks %ld -> %ld, "
        "streams %ld -> %ld, event and thread handles %ld -> %ld, threads %ld -> %ld, "
        "private bytes %lu -> %lu\n",
        what, cycles, before.fileHandles, after.fileHandles, before.localBlocks, after.localBlocks,
        before.heapBlocks, after.heapBlocks, before.openStreams, after.openStreams,
        before.syncHandles, after.syncHandles, before.runningThreads, after.runningThreads,
        (unsigned long)memoryBefore, (unsigned long)memoryAfter);
  }

  LoadedModule module;
  ScratchFolder folder;
  std::string path;
  std::vector<int16_t> samples;
  unsigned char buffer[8192];
};

/* The measure below is a real one under Wine (GetProcessHandleCount is not:
 * it answers 0, so handles are counted at the module's imports). */
TEST(WineSoakMeasure, PrivateMemorySeesAnAllocation) {
  const SIZE_T before = privateBytes();
  const SIZE_T size = 16u << 20;
  char *block =
      static_cast<char *>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  for (SIZE_T i = 0; i < size; i += 4096) block[i] = 1;
  const SIZE_T during = privateBytes();
  VirtualFree(block, 0, MEM_RELEASE);
  EXPECT_GE(during, before + size / 2);
}

TEST_F(WineSoak, ThousandsOfReadCyclesLeaveNothingBehind) {
  const int cycles = soakCycles(2000);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(readOnce());
  const Leftovers before = currentLeftovers();
  const SIZE_T memoryBefore = privateBytes();
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(readOnce()) << "cycle " << i;
  expectNoGrowth(before, memoryBefore, cycles, "open/read/close");
}

TEST_F(WineSoak, ThousandsOfWriteCyclesLeaveNothingBehind) {
  const int cycles = soakCycles(1000);
  const std::string target = folder.path("written.ogg");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writeOnce(target));
  const Leftovers before = currentLeftovers();
  const SIZE_T memoryBefore = privateBytes();
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(writeOnce(target)) << "cycle " << i;
  expectNoGrowth(before, memoryBefore, cycles, "open/write/close");
  EXPECT_TRUE(nobodyHoldsOpen(target));
}

TEST_F(WineSoak, ThousandsOfSavesWhosePageFailsLeaveNothingBehind) {
  // A page of the audio fails while blocks are in flight on the workers:
  // the save stops them, drops its blocks and frees its ring.
  const int cycles = soakCycles(500);
  const std::string target = folder.path("failing.ogg");
  resetFaultCounts();
  int32_t chunk = 0;
  OggWriter *probe = module->openFilterOutput(target.c_str(), 44100, 16, 2, 0, &chunk, 0);
  ASSERT_NE(probe, nullptr);
  const uint32_t headerWrites = faultCallCount(faultWriteFile);
  ASSERT_EQ(module->closeFilterOutput(probe), 0);
  auto failOnce = [&] {
    resetFaultCounts();
    armFault(faultWriteFile, headerWrites + 1, failOutright);
    const bool closedClean = writeOnce(target);
    return faultFired() && !closedClean;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(failOnce());
  const Leftovers before = currentLeftovers();
  const SIZE_T memoryBefore = privateBytes();
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(failOnce()) << "cycle " << i;
  expectNoGrowth(before, memoryBefore, cycles, "open/write/failed page/close");
  EXPECT_TRUE(nobodyHoldsOpen(target));
}

/* Saves whose workers ran, then the module unloaded: no thread it started
 * runs on. */
TEST(WineSoakUnload, UnloadingTheModuleAfterSavesLeavesNoThread) {
  const int saves = 20;
  ScratchFolder folder;
  {
    LoadedModule module;
    ASSERT_TRUE(module.loaded());
    ASSERT_TRUE(installModuleFaults(module->library));
    std::vector<int16_t> samples(44100 * 2);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = (int16_t)lrint(9000.0 * sin((double)i * 0.02));
    for (int i = 0; i < saves; ++i) {
      int32_t chunk = 0;
      OggWriter *writer =
          module->openFilterOutput(folder.path("unload.ogg").c_str(), 44100, 16, 2, 0, &chunk, 0);
      ASSERT_NE(writer, nullptr);
      module->writeFilterOutput(writer, samples.data(), (int32_t)(samples.size() * 2));
      ASSERT_EQ(module->closeFilterOutput(writer), 0);
    }
    if (processorsOfThisProcess() >= 2) {
      const uint32_t spare = (uint32_t)processorsOfThisProcess() - 1;
      EXPECT_EQ(faultCallCount(faultCreateThread), (uint32_t)saves * (spare < 8 ? spare : 8))
          << "every processor beside the save's own, up to 8";
    }
    removeModuleFaults();
  }
  EXPECT_EQ(currentLeftovers().runningThreads, 0);
}

TEST_F(WineSoak, ThousandsOfProbesLeaveNothingBehind) {
  const int cycles = soakCycles(2000);
  const std::string notOgg = folder.path("not.ogg");
  ASSERT_TRUE(writeWholeFile(notOgg, std::vector<unsigned char>(100, 'x')));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(module->filterUnderstandsFormat(path.c_str()), 1);
  const Leftovers before = currentLeftovers();
  const SIZE_T memoryBefore = privateBytes();
  for (int i = 0; i < cycles; ++i) {
    ASSERT_EQ(module->filterUnderstandsFormat(path.c_str()), 1) << "cycle " << i;
    ASSERT_EQ(module->filterUnderstandsFormat(notOgg.c_str()), 0) << "cycle " << i;
  }
  expectNoGrowth(before, memoryBefore, cycles, "probe");
}

} // namespace
