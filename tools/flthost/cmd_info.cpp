/* flthost info: what the module reports about each file once it is open. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
#include "ogg_survey.h"
#include "stream_relay.h"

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
    printText(stdout, "    %.*s\n", length, line);
    if (end == nullptr) return;
    line = end + 1;
  }
}

/* The decoded length in frames where flthost knows it better than the
 * module's 32-bit size: past that size's limit, and for a file with no
 * audio (the module's 0 also means "unknown"). From the last granule
 * position of a file of one link, as other Ogg tools take it, and of a
 * chained file from every link's; -1 when it cannot be had. */
int64_t framesFromGranule(const OggSurvey &survey, bool surveyed) {
  if (!surveyed) return -1;
  if (survey.links == 1) return survey.lastGranule >= 0 ? survey.lastGranule : -1;
  return survey.chainFrames;
}

/* The size line and what follows from the length: the average bitrate. */
void printLength(int32_t size, int64_t bytesPerSecond, int64_t bytesPerFrame,
                 const OggSurvey &survey, bool surveyed) {
  const int64_t granuleFrames = framesFromGranule(survey, surveyed);
  int64_t bytes = size;
  bool atLeast = size == largestReportableSize;
  bool fromGranule = false;
  if ((atLeast || size <= 0) && granuleFrames >= 0 && bytesPerFrame > 0) {
    bytes = granuleFrames * bytesPerFrame;
    atLeast = false;
    fromGranule = true;
  }
  if (bytes <= 0 && !fromGranule) {
    printText(stdout, "  decoded size: unknown\n");
    return;
  }
  const double seconds = bytesPerSecond > 0 ? static_cast<double>(bytes) / bytesPerSecond : 0;
  std::string duration = bytesPerSecond > 0 ? durationText(seconds) : "?";
  const char *prefix = atLeast ? "at least " : "";
  printText(stdout, "  decoded size: %s%lld bytes (%s%s%s)\n", prefix, static_cast<long long>(bytes),
            prefix, duration.c_str(), fromGranule && bytes > 0 ? ", from the last granule position" : "");
  if (!surveyed || atLeast || !(seconds > 0)) return;
  /* A file of one link: its audio pages, without the headers, whose comment
   * may carry a picture of any size. */
  if (survey.links == 1 && survey.headerBytes <= survey.fileBytes) {
    printText(stdout, "  bitrate:      %.1f kbps average (audio pages over duration; %lld header bytes left out)\n",
              static_cast<double>(survey.fileBytes - survey.headerBytes) * 8.0 / seconds / 1000.0,
              static_cast<long long>(survey.headerBytes));
  } else {
    printText(stdout, "  bitrate:      %.1f kbps average (file size over duration, headers included)\n",
              static_cast<double>(survey.fileBytes) * 8.0 / seconds / 1000.0);
  }
}

/* The nominal bitrate as the first link's identification header gives it;
 * 0 or less means the encoder did not set one. */
void printNominal(const OggSurvey &survey, bool surveyed) {
  if (!surveyed || !survey.identification.present) return;
  const int32_t nominal = survey.identification.nominalBitrate;
  if (nominal <= 0)
    printText(stdout, "  nominal:      not set\n");
  else
    printText(stdout, "  nominal:      %.1f kbps\n", nominal / 1000.0);
}

bool describeFile(const FilterModule &module, const std::string &path, const std::string &shownName) {
  int32_t rate = 0, chunkSize = 0;
  uint16_t bitsPerSample = 0, channels = 0;
  std::string modulePath, error;
  if (!ansiPathForModule(path, &modulePath, &error)) {
    printText(stderr, "flthost info: %s: %s\n", shownName.c_str(), error.c_str());
    return false;
  }
  OggReader *reader =
      module.openFilterInput(modulePath.c_str(), &rate, &bitsPerSample, &channels, 0, &chunkSize);
  if (reader == nullptr) {
    std::string problem = inputProblem(path);
    OggSurvey survey;
    bool read = problem.empty() && surveyOggPath(path, &survey);
    if (!problem.empty())
      printText(stderr, "flthost info: %s: cannot open it: %s\n", shownName.c_str(), problem.c_str());
    else
      printText(stderr, "flthost info: %s: cannot be opened (%s%s)\n", shownName.c_str(),
                !read                                ? "cannot be read"
                : moduleOpensContent(survey.content) ? "damaged "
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
  std::string damage = surveyed ? oggDamageText(survey) : std::string();
  if (!damage.empty()) printText(stderr, "flthost info: %s: warning: %s\n", shownName.c_str(), damage.c_str());

  printText(stdout, "%s\n", shownName.c_str());
  printText(stdout, "  sample rate:  %d Hz\n", static_cast<int>(rate));
  printText(stdout, "  channels:     %u\n", static_cast<unsigned>(channels));
  const int64_t bytesPerFrame = static_cast<int64_t>(channels) * (bitsPerSample / 8);
  printLength(size, bytesPerFrame * rate, bytesPerFrame, survey, surveyed);
  printNominal(survey, surveyed);
  if (surveyed && survey.links > 1) printText(stdout, "  links:        %d (chained file)\n", survey.links);
  printText(stdout, "  description:\n");
  printIndented(description);
  return true;
}

} // namespace

int runInfo(const FilterModule &module, int argc, char **argv) {
  if (argc < 1) {
    fprintf(stderr, "usage: flthost info FILE...\n");
    return exitUsage;
  }
  /* info reads the file after the module (flthost's own survey):
   * standard input is copied to a temporary file first. */
  StandardInputCopy copy;
  int failed = 0;
  for (int i = 0; i < argc; ++i) {
    std::string path = argv[i];
    if (isStandardStream(path) && !pathOfStandardInput(&copy, "flthost info", &path)) {
      ++failed;
      continue;
    }
    if (!describeFile(module, path, argv[i])) ++failed;
  }
  removeStandardInputCopy(&copy);
  return failed == 0 ? exitOk : exitFailed;
}
