/* flthost decode: not built yet. */
#include <stdio.h>

#include "commands.h"

int runDecode(const FilterModule &, int, char **) {
  fprintf(stderr, "flthost decode: not available in this build yet\n");
  return exitFailed;
}
