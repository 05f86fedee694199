/* flthost info: not built yet. */
#include <stdio.h>

#include "commands.h"

int runInfo(const FilterModule &, int, char **) {
  fprintf(stderr, "flthost info: not available in this build yet\n");
  return exitFailed;
}
