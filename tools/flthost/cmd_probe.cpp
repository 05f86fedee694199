/* flthost probe: asks the module, file by file, whether it understands it. */
#include <stdio.h>

#include <string>

#include "commands.h"
#include "console_text.h"
#include "file_by_file.h"
#include "file_names.h"
#include "input_file.h"
#include "ogg_survey.h"

namespace {

/* What a file the module refused is: another codec in Ogg, not Ogg at
 * all, or a format it opens that it could not read (damaged). */
std::string refusedFileKind(const char *path) {
  OggSurvey survey;
  if (!surveyOggPath(path, &survey)) return "cannot be read";
  OggRefusal refusal = oggRefusalOf(survey);
  return refusal.damaged ? "damaged or unreadable " + refusal.what : refusal.what;
}

/* What a file the module understood holds: the codec of the stream it
 * decodes (a video's audio, the first link of a chain). */
std::string understoodFileKind(const char *path) {
  OggSurvey survey;
  if (surveyOggPath(path, &survey) && moduleOpensContent(survey.content))
    return oggContentText(survey.content);
  return "understood";
}

/* One file's line; false when the module does not understand it. path is
 * what is opened, shownName what the line says. */
bool probeFile(const FilterModule &module, const std::string &path, const std::string &shownName) {
  std::string modulePath, error;
  if (!ansiPathForModule(path, &modulePath, &error)) {
    printText(stderr, "flthost probe: %s: %s\n", shownName.c_str(), error.c_str());
    return false;
  }
  bool understood = module.filterUnderstandsFormat(modulePath.c_str()) == 1;
  std::string problem = understood ? std::string() : inputProblem(path);
  if (understood)
    printText(stdout, "%s: %s\n", shownName.c_str(), understoodFileKind(path.c_str()).c_str());
  else if (!problem.empty())
    printText(stderr, "flthost probe: %s: cannot open it: %s\n", shownName.c_str(),
              problem.c_str());
  else
    printText(stdout, "%s: refused (%s)\n", shownName.c_str(),
              refusedFileKind(path.c_str()).c_str());
  return understood;
}

} // namespace

int runProbe(const FilterModule &module, int argc, char **argv) {
  if (argc < 1) {
    fprintf(stderr, "usage: flthost probe FILE...\n");
    return exitUsage;
  }
  FileByFileCommand command;
  command.name = "flthost probe";
  command.doneWord = "answered";
  command.each = [&](const std::string &path, const std::string &shownName) {
    return probeFile(module, path, shownName);
  };
  return runFileByFile(command, argc, argv);
}
