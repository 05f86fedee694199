/* flthost probe: not built yet. */
#include <stdio.h>

#include "commands.h"

int runProbe(const FilterModule &, int, char **) {
  fprintf(stderr, "flthost probe: not available in this build yet\n");
  return exitFailed;
}
