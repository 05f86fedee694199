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

std::string outputPathIn(const std::string &folder, const std::string &input,
                         const char *extension) {
  size_t slash = input.find_last_of("/\\");
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  std::string path = folder;
  char separator =
      folder.find('\\') == std::string::npos && folder.find('/') != std::string::npos ? '/' : '\\';
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += separator;
  return path + name + extension;
}
