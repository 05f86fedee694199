/* flthost info: what the module reports about each file once it is open. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
#include "ogg_survey.h"

namespace {

/* The host gives FilterOptionsString a buffer of its own; the module writes
 * at most 1024 bytes into it. */
enum { descriptionBufferBytes = 4096 };

/* The largest size the 32-bit result can carry: the stream is at least
 * this long. */
const int32_t largestReportableSize = 0x7FFFFFFF;

/* h:mm:ss.mmm, or m:ss.mmm under an hour. */
std::string durationText(double seconds) {
  long long millis = static_cast<long long>(seconds * 1000.0 + 0.5);
  long long hours = millis / 3600000, minutes = millis / 60000 % 60;
  long long wholeSeconds = millis / 1000 % 60, rest = millis % 1000;
  char text[64];
  if (hours > 0)
    snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", hours, minutes, wholeSeconds, rest);
  else
    snprintf(text, sizeof text, "%lld:%02lld.%03lld", minutes, wholeSeconds, rest);
  return text;
}

/* Each line of the description, indented under its heading. */
void printIndented(const char *text) {
  const char *line = text;
  for (;;) {
    const char *end = strchr(line, '\n');
    int length = end != nullptr ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
    printf("    %.*s\n", length, line);
    if (end == nullptr) return;
    line = end + 1;
  }
}

bool describeFile(const FilterModule &module, const char *path) {
  int32_t rate = 0, chunkSize = 0;
  uint16_t bitsPerSample = 0, channels = 0;
  std::string modulePath, error;
  if (!ansiPathForModule(path, &modulePath, &error)) {
    printText(stdout, "%s: %s\n", path, error.c_str());
    return false;
  }
  OggReader *reader =
      module.openFilterInput(modulePath.c_str(), &rate, &bitsPerSample, &channels, 0, &chunkSize);
  if (reader == nullptr) {
    std::string problem = inputProblem(path);
    OggSurvey survey;
    bool read = problem.empty() && surveyOggPath(path, &survey);
    if (!problem.empty())
      printText(stdout, "%s: cannot open it: %s\n", path, problem.c_str());
    else
      printText(stdout, "%s: cannot be opened (%s%s)\n", path,
                !read                                  ? "cannot be read"
                : moduleOpensContent(survey.content)   ? "damaged "
                                                       : "",
                read ? oggContentText(survey.content) : "");
    return false;
  }
  int32_t size = module.filterGetFileSize(reader);
  char description[descriptionBufferBytes];
  module.filterOptionsString(reader, description);
  module.closeFilterInput(reader);
  OggSurvey survey; /* read by the host itself once the module has let go of the file */
  bool surveyed = surveyOggPath(path, &survey);

  printText(stdout, "%s\n", path);
  printf("  sample rate:  %d Hz\n", static_cast<int>(rate));
  printf("  channels:     %u\n", static_cast<unsigned>(channels));
  int64_t bytesPerSecond = static_cast<int64_t>(rate) * channels * (bitsPerSample / 8);
  if (size <= 0) {
    printf("  decoded size: unknown\n");
  } else {
    std::string duration = bytesPerSecond > 0 ? durationText(static_cast<double>(size) / bytesPerSecond) : "?";
    printf("  decoded size: %s%d bytes (%s%s)\n", size == largestReportableSize ? "at least " : "",
           static_cast<int>(size), size == largestReportableSize ? "at least " : "",
           duration.c_str());
    if (surveyed && bytesPerSecond > 0 && size != largestReportableSize) {
      double seconds = static_cast<double>(size) / bytesPerSecond;
      printf("  bitrate:      %.1f kbps average (file size over duration)\n",
             static_cast<double>(survey.fileBytes) * 8.0 / seconds / 1000.0);
    }
  }
  if (surveyed && survey.links > 1) printf("  links:        %d (chained file)\n", survey.links);
  printf("  description:\n");
  printIndented(description);
  return true;
}

} // namespace

int runInfo(const FilterModule &module, int argc, char **argv) {
  if (argc < 1) {
    fprintf(stderr, "usage: flthost info FILE...\n");
    return exitUsage;
  }
  int failed = 0;
  for (int i = 0; i < argc; ++i)
    if (!describeFile(module, argv[i])) ++failed;
  return failed == 0 ? exitOk : exitFailed;
}
