/* How many workers a batch gets by default: the processors the process
 * may run on, not all of the machine's. */
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "parallel_jobs.h"

namespace {

int bitsIn(DWORD_PTR mask) {
  int count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

TEST(ProcessorCount, IsTheNumberOfProcessorsInTheAffinityMask) {
  DWORD_PTR processMask = 0, systemMask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
  EXPECT_EQ(bitsIn(processMask), processorCount());
  /* Masks as taskset or start /affinity leave them: one processor, two,
   * two that are not neighbours; each only where the machine has them. */
  const std::vector<DWORD_PTR> masks = {0x1, 0x3, 0x5, 0x6};
  int tried = 0;
  for (DWORD_PTR mask : masks) {
    if ((mask & systemMask) != mask) continue;
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), mask)) << mask;
    EXPECT_EQ(bitsIn(mask), processorCount()) << "mask 0x" << std::hex << mask;
    ++tried;
  }
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), processMask));
  EXPECT_GT(tried, 0) << "a machine of one processor tests only the first mask";
}

TEST(RunParallelJobs, RunsEveryJobOnceAndCountsTheFailures) {
  const struct {
    int jobs;
    int workers;
  } cases[] = {{0, 4}, {1, 4}, {7, 1}, {7, 3}, {64, 8}};
  for (const auto &c : cases) {
    std::vector<int> runs(static_cast<size_t>(c.jobs), 0);
    int failures = runParallelJobs(c.jobs, c.workers, [&](int index) {
      ++runs[static_cast<size_t>(index)];
      return index % 3 != 0;
    });
    EXPECT_EQ((c.jobs + 2) / 3, failures) << c.jobs << " jobs, " << c.workers << " workers";
    for (int count : runs) EXPECT_EQ(1, count) << c.jobs << " jobs, " << c.workers << " workers";
  }
}

} // namespace
