#include "fixture_files.h"

#include <windows.h>
#include <stdlib.h>


std::string fixturePath(const std::string &name) {
  return std::string(OVF_PROBE_FIXTURES) + "\\" + name;
}

std::string scratchCopy(const ScratchFolder &scratch, const std::string &name) {
  std::string copy = scratch.path(name);
  if (!CopyFileA(fixturePath(name).c_str(), copy.c_str(), FALSE)) return "";
  return copy;
}

std::string fixtureText(const std::string &name, const std::string &suffix) {
  std::vector<unsigned char> bytes = readWholeFile(fixturePath(name + "." + suffix));
  return std::string(bytes.begin(), bytes.end());
}

long long expectedSize(const std::string &name) {
  std::string text = fixtureText(name, "size");
  return text.empty() ? -1 : atoll(text.c_str());
}

bool nothingHoldsFile(const std::string &path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}
