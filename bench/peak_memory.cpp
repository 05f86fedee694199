/*
 * Asks Windows for the process's memory counters and prints the two peaks in bytes, or one line
 * saying they are unavailable.
 */
#include "peak_memory.h"

#include <windows.h>
#include <psapi.h>

void printPeakMemory(FILE *out) {
  PROCESS_MEMORY_COUNTERS counters;
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    fprintf(out, "peak-memory unavailable\n");
    return;
  }
  fprintf(out, "peak-memory working-set=%lu pagefile=%lu\n",
          (unsigned long)counters.PeakWorkingSetSize, (unsigned long)counters.PeakPagefileUsage);
}
