/*
 * Lists the fixtures in the OVF_PROBE_FIXTURES folder, copies them to scratch and reads the
 * answers stored beside them. Each fixture lookup builds its path through fixturePath, while
 * nothingHoldsFile takes a full path, such as one from scratchCopy.
 */
#include "fixture_files.h"

#include <windows.h>
#include <stdlib.h>

namespace {

bool endsWith(const std::string &text, const std::string &tail) {
  // The length test must come first: with a shorter text the subtraction would wrap and compare
  // would throw.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(fixturePath("*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = found.cFileName;
    // In a do-while, continue still runs FindNextFileA, so skipping "." and ".." moves the search
    // on.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    bool sideFile = endsWith(name, ".description") || endsWith(name, ".size") ||
                    endsWith(name, ".front") || endsWith(name, ".plain") ||
                    endsWith(name, ".stamp");
    if (!sideFile) names.push_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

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
  // Text that does not start with a number gives 0, not -1.
  return text.empty() ? -1 : atoll(text.c_str());
}

bool nothingHoldsFile(const std::string &path) {
  // Share mode 0 makes the open fail while another handle has read or write access; a missing file
  // also gives false.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}
