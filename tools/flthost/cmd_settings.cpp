/* flthost settings: not built yet. */
#include <stdio.h>

#include "commands.h"

int runSettings(const FilterModule &, int, char **) {
  fprintf(stderr, "flthost settings: not available in this build yet\n");
  return exitFailed;
}
