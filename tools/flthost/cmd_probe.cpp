/* flthost probe: asks the module, file by file, whether it understands it. */
#include <stdio.h>

#include <string>

#include "commands.h"
#include "ogg_survey.h"

namespace {

/* What a file the module refused is: another codec in Ogg, not Ogg at
 * all, or Vorbis that the module could not read (damaged). */
std::string refusedFileKind(const char *path) {
  OggSurvey survey;
  if (!surveyOggPath(path, &survey)) return "cannot be read";
  if (survey.content == oggVorbis) return "damaged or unreadable Ogg Vorbis";
  return oggContentText(survey.content);
}

} // namespace

int runProbe(const FilterModule &module, int argc, char **argv) {
  if (argc < 1) {
    fprintf(stderr, "usage: flthost probe FILE...\n");
    return exitUsage;
  }
  int refused = 0;
  for (int i = 0; i < argc; ++i) {
    bool understood = module.filterUnderstandsFormat(argv[i]) == 1;
    if (understood)
      printf("%s: Ogg Vorbis\n", argv[i]);
    else
      printf("%s: not Ogg Vorbis (%s)\n", argv[i], refusedFileKind(argv[i]).c_str());
    if (!understood) ++refused;
  }
  return refused == 0 ? exitOk : exitFailed;
}
