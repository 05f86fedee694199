/*
 * Turns command-line text into numbers, option values and output paths. An argument is split into
 * an option first, and that result then goes to the value lookup, which uses the attached text or
 * takes the next argument by advancing the caller's index. Number parsing and path building work
 * on their arguments alone. Nothing is kept between calls.
 */
#include "command_line.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool isDigitOfBase(char c, int base) {
  if (c >= '0' && c <= '9') return true;
  return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

} // namespace

bool parseUnsignedNumber(const char *text, uint32_t *value) {
  if (text == nullptr) return false;
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char *digits = hex ? text + 2 : text;
  // The base is fixed here, so a leading zero does not mean octal: "010" is ten.
  int base = hex ? 16 : 10;
  /* Digits only: strtoull alone would take leading spaces, a sign, and
   * "0x" with no digits after it. */
  if (*digits == 0) return false;
  for (const char *c = digits; *c != 0; ++c)
    if (!isDigitOfBase(*c, base)) return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // reject a good number.
  errno = 0;
  unsigned long long parsed = strtoull(digits, &end, base);
  if (errno != 0 || *end != 0 || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

namespace {

/* The separator the user writes: the folder's own, else the input's, else
 * '/', which Windows takes as well. */
char separatorOf(const std::string &folder, const std::string &input) {
  for (const std::string *text : {&folder, &input}) {
    size_t slash = text->find_first_of("/\\");
    if (slash != std::string::npos) return (*text)[slash];
  }
  return '/';
}

} // namespace

std::string outputPathIn(const std::string &folder, const std::string &input,
                         const char *extension) {
  size_t slash = input.find_last_of("/\\");
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // "a.b.wav" becomes "a.b"; a name whose only dot comes first, such as ".wav", stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  std::string path = folder;
  // An empty folder gets no separator, which would make the path start at the root; after "C:" one
  // would change a drive-relative path into an absolute one.
  if (!path.empty() && path.back() != '/' && path.back() != '\\' && path.back() != ':')
    path += separatorOf(folder, input);
  return path + name + extension;
}

OptionArgument splitOptionArgument(const char *arg) {
  OptionArgument option;
  const char *equals = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : nullptr;
  if (equals == nullptr) {
    option.name = arg;
    return option;
  }
  option.name.assign(arg, equals);
  option.value = equals + 1;
  // Keeps "--name=" apart from "--name": the empty value counts, and no further argument is
  // consumed.
  option.hasValue = true;
  return option;
}

bool takeOptionValue(const char *command, const OptionArgument &option, int argc, char **argv,
                     int *index, std::string *value) {
  if (option.hasValue) {
    *value = option.value;
    return true;
  }
  // The next argument is taken as it is, even if it starts with a dash.
  if (*index + 1 >= argc) {
    fprintf(stderr, "%s: %s needs a value\n", command, option.name.c_str());
    return false;
  }
  *index += 1;
  *value = argv[*index];
  return true;
}

void printBatchSummary(const char *command, int failures, int total) {
  if (total > 1 && failures > 0) fprintf(stderr, "%s: %d of %d failed\n", command, failures, total);
}

std::string channelCountText(int channels) {
  return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}
