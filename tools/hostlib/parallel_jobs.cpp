#include "parallel_jobs.h"

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

int processorCount() {
  /* The processors this process may run on (taskset, start /affinity), not
   * all of the machine's: more workers than those only take turns. */
  DWORD_PTR processMask = 0, systemMask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
    int count = 0;
    for (DWORD_PTR mask = processMask; mask != 0; mask &= mask - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

int runParallelJobs(int jobCount, int workers, const std::function<bool(int)> &job) {
  std::atomic<int> next(0);
  std::atomic<int> failures(0);
  auto work = [&]() {
    for (int index = next++; index < jobCount; index = next++) {
      if (!job(index)) ++failures;
    }
  };
  if (workers <= 1 || jobCount <= 1) {
    work();
    return failures;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < workers && i < jobCount; ++i) threads.emplace_back(work);
  for (std::thread &thread : threads) thread.join();
  return failures;
}
