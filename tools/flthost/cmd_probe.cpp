/* flthost probe: asks the module, file by file, whether it understands it. */
#include <stdio.h>

#include <string>

#include "commands.h"
#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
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
    std::string modulePath, error;
    if (!ansiPathForModule(argv[i], &modulePath, &error)) {
      printText(stderr, "flthost probe: %s: %s\n", argv[i], error.c_str());
      ++refused;
      continue;
    }
    bool understood = module.filterUnderstandsFormat(modulePath.c_str()) == 1;
    std::string problem = understood ? std::string() : inputProblem(argv[i]);
    if (understood)
      printText(stdout, "%s: Ogg Vorbis\n", argv[i]);
    else if (!problem.empty())
      printText(stderr, "flthost probe: %s: cannot open it: %s\n", argv[i], problem.c_str());
    else
      printText(stdout, "%s: not Ogg Vorbis (%s)\n", argv[i], refusedFileKind(argv[i]).c_str());
    if (!understood) ++refused;
  }
  return refused == 0 ? exitOk : exitFailed;
}
