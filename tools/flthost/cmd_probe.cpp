/* flthost probe: asks the module, file by file, whether it understands it. */
#include <stdio.h>

#include "commands.h"

int runProbe(const FilterModule &module, int argc, char **argv) {
  if (argc < 1) {
    fprintf(stderr, "usage: flthost probe FILE...\n");
    return exitUsage;
  }
  int refused = 0;
  for (int i = 0; i < argc; ++i) {
    bool understood = module.filterUnderstandsFormat(argv[i]) == 1;
    printf("%s: %s\n", argv[i], understood ? "Ogg Vorbis" : "not Ogg Vorbis");
    if (!understood) ++refused;
  }
  return refused == 0 ? exitOk : exitFailed;
}
