/* flthost encode: not built yet. */
#include <stdio.h>

#include "commands.h"

int runEncode(const FilterModule &, int, char **) {
  fprintf(stderr, "flthost encode: not available in this build yet\n");
  return exitFailed;
}
