/* flthost info: what the module reports about each file once it is open. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "console_text.h"
#include "file_by_file.h"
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

/* Appends the code point of a UTF-8 sequence as \uXXXX. */
void appendCodePointEscape(std::string *out, uint32_t codePoint) {
  char escape[16];
  snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(codePoint));
  *out += escape;
}

/* The length of the well-formed UTF-8 sequence at text (at most left
 * bytes) and its code point; 0 when the bytes there are not one. */
size_t utf8SequenceAt(const unsigned char *text, size_t left, uint32_t *codePoint) {
  const unsigned char lead = text[0];
  size_t length = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || length > left) return 0;
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (text[i] & 0x3F);
  }
  /* Overlong forms, surrogates and values past U+10FFFF are no characters. */
  const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
    return 0;
  *codePoint = value;
  return length;
}

/* The text of a file (its vendor string) with what a terminal or a script
 * would take for anything but text escaped: control characters as \n, \r,
 * \t or \xNN (ESC as \x1B), C1 controls and the Unicode line and paragraph
 * separators as \uXXXX, bytes that are no UTF-8 as \xNN, and the backslash
 * itself as \\, so that the escapes cannot be told from the text. */
std::string printableText(const std::string &text) {
  std::string out;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = bytes[at];
    char escape[8];
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else if (byte >= 0x80) {
      uint32_t codePoint = 0;
      size_t length = utf8SequenceAt(bytes + at, text.size() - at, &codePoint);
      if (length == 0) {
        snprintf(escape, sizeof escape, "\\x%02X", byte);
        out += escape;
      } else {
        if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029)
          appendCodePointEscape(&out, codePoint);
        else
          out.append(text, at, length);
        at += length;
        continue;
      }
    } else {
      out += static_cast<char>(byte);
    }
    ++at;
  }
  return out;
}

/* The description under its heading: its two fixed lines (the format and
 * the bitrate) one per line, then the vendor string, which comes from the
 * file and may hold anything, on one line with its bytes made printable. */
void printDescription(const char *description) {
  std::string rest = description;
  for (int fixedLine = 0; fixedLine < 2; ++fixedLine) {
    size_t end = rest.find('\n');
    if (end == std::string::npos) break;
    printText(stdout, "    %s\n", printableText(rest.substr(0, end)).c_str());
    rest.erase(0, end + 1);
  }
  printText(stdout, "    %s\n", printableText(rest).c_str());
}

/* The decoded length in frames where flthost knows it better than the
 * module's 32-bit size: past that size's limit, and for a file with no
 * audio (the module's 0 also means "unknown"). From the last granule
 * position of a file of one link, as other Ogg tools take it (less Opus's
 * pre-skip), and of a chained file from every link's; -1 when it cannot
 * be had. */
int64_t framesFromGranule(const OggSurvey &survey, bool surveyed) {
  if (!surveyed) return -1;
  if (survey.links != 1) return survey.chainFrames;
  if (survey.lastGranule < 0) return -1;
  if (survey.content == oggOpus && survey.opus.present)
    return survey.lastGranule > survey.opus.preSkip ? survey.lastGranule - survey.opus.preSkip : 0;
  return survey.lastGranule;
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
  printText(stdout, "  decoded size: %s%lld bytes (%s%s%s)\n", prefix,
            static_cast<long long>(bytes), prefix, duration.c_str(),
            fromGranule && bytes > 0 ? ", from the last granule position" : "");
  if (!surveyed || atLeast || !(seconds > 0)) return;
  /* The audio pages of the stream decoded in each link, without its
   * headers (whose comment may carry a picture of any size) and without
   * the pages of other streams (a video). */
  if (survey.audioBytes > 0) {
    std::string leftOut = std::to_string(survey.headerBytes) + " header bytes";
    if (survey.otherStreamBytes > 0)
      leftOut += " and " + std::to_string(survey.otherStreamBytes) + " bytes of other streams";
    printText(stdout,
              "  bitrate:      %.1f kbps average (audio pages over duration; %s left out)\n",
              static_cast<double>(survey.audioBytes) * 8.0 / seconds / 1000.0, leftOut.c_str());
  } else {
    printText(stdout,
              "  bitrate:      %.1f kbps average (file size over duration, headers included)\n",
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

bool describeFile(const FilterModule &module, const std::string &path,
                  const std::string &shownName) {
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
      printText(stderr, "flthost info: %s: cannot open it: %s\n", shownName.c_str(),
                problem.c_str());
    else if (!read)
      printText(stderr, "flthost info: %s: cannot be opened (cannot be read)\n", shownName.c_str());
    else {
      OggRefusal refusal = oggRefusalOf(survey);
      printText(stderr, "flthost info: %s: cannot be opened (%s%s)\n", shownName.c_str(),
                refusal.damaged ? "damaged " : "", refusal.what.c_str());
    }
    return false;
  }
  int32_t size = module.filterGetFileSize(reader);
  char description[descriptionBufferBytes];
  module.filterOptionsString(reader, description);
  module.closeFilterInput(reader);
  OggSurvey survey; /* read by the host itself once the module has let go of the file */
  bool surveyed = surveyOggPath(path, &survey);
  std::string damage = surveyed ? oggDamageText(survey) : std::string();
  if (!damage.empty())
    printText(stderr, "flthost info: %s: warning: %s\n", shownName.c_str(), damage.c_str());

  printText(stdout, "%s\n", shownName.c_str());
  printText(stdout, "  sample rate:  %d Hz\n", static_cast<int>(rate));
  printText(stdout, "  channels:     %u\n", static_cast<unsigned>(channels));
  const int64_t bytesPerFrame = static_cast<int64_t>(channels) * (bitsPerSample / 8);
  printLength(size, bytesPerFrame * rate, bytesPerFrame, survey, surveyed);
  printNominal(survey, surveyed);
  if (surveyed && survey.links > 1)
    printText(stdout, "  links:        %d (chained file)\n", survey.links);
  printText(stdout, "  description:\n");
  printDescription(description);
  return true;
}

} // namespace

int runInfo(const FilterModule &module, int argc, char **argv) {
  if (argc < 1) {
    fprintf(stderr, "usage: flthost info FILE...\n");
    return exitUsage;
  }
  FileByFileCommand command;
  command.name = "flthost info";
  command.doneWord = "described";
  command.each = [&](const std::string &path, const std::string &shownName) {
    return describeFile(module, path, shownName);
  };
  return runFileByFile(command, argc, argv);
}
