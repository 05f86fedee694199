#include "command_line.h"

#include <errno.h>
#include <stdlib.h>

bool parseUnsignedNumber(const char *text, uint32_t *value) {
  if (text == nullptr || *text == 0 || *text == '-') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long parsed = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    parsed = strtoull(text + 2, &end, 16);
  else
    parsed = strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || end == text || parsed > 0xFFFFFFFFull) return false;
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
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  std::string path = folder;
  if (!path.empty() && path.back() != '/' && path.back() != '\\' && path.back() != ':')
    path += separatorOf(folder, input);
  return path + name + extension;
}
