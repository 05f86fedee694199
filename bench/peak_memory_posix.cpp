/* Peak memory for the native Linux build of the bare loops (native32.sh):
 * the maximum resident set size; there is no pagefile figure. */
#include "peak_memory.h"

#include <sys/resource.h>

void printPeakMemory(FILE *out) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    fprintf(out, "peak-memory unavailable\n");
    return;
  }
  fprintf(out, "peak-memory working-set=%ld pagefile=0\n", usage.ru_maxrss * 1024L);
}
