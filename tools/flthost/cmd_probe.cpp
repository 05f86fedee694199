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
 * all, or a format it opens that it could not read (damaged). */
std::string refusedFileKind(const char *path) {
  OggSurvey survey;
  if (!surveyOggPath(path, &survey)) return "cannot be read";
  if (moduleOpensContent(survey.content))
    return std::string("damaged or unreadable ") + oggContentText(survey.content);
  return oggContentText(survey.content);
}

/* What a file the module understood holds, by its first stream. */
std::string understoodFileKind(const char *path) {
  OggSurvey survey;
  if (surveyOggPath(path, &survey) && moduleOpensContent(survey.content))
    return oggContentText(survey.content);
  return "understood";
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
      printText(stdout, "%s: %s\n", argv[i], error.c_str());
      ++refused;
      continue;
    }
    bool understood = module.filterUnderstandsFormat(modulePath.c_str()) == 1;
    std::string problem = understood ? std::string() : inputProblem(argv[i]);
    if (understood)
      printText(stdout, "%s: %s\n", argv[i], understoodFileKind(argv[i]).c_str());
    else if (!problem.empty())
      printText(stdout, "%s: cannot open it: %s\n", argv[i], problem.c_str());
    else
      printText(stdout, "%s: refused (%s)\n", argv[i], refusedFileKind(argv[i]).c_str());
    if (!understood) ++refused;
  }
  return refused == 0 ? exitOk : exitFailed;
}
