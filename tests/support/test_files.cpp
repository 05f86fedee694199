#include "test_files.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

// Empties the folder depth first, because RemoveDirectoryA removes only empty folders.
void removeTree(const std::string &folder) {
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = entry.cFileName;
      // Following these two entries would recurse into the same folder or its parent.
      if (name == "." || name == "..") continue;
      std::string full = folder + "\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTree(full);
      else
        DeleteFileA(full.c_str());
    } while (FindNextFileA(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryA(folder.c_str());
}

} // namespace

ScratchFolder::ScratchFolder() {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  static unsigned counter = 0;
  for (;;) {
    char name[MAX_PATH];
    snprintf(name, sizeof name, "%sovf-test-%lu-%lu-%u", base, (unsigned long)GetCurrentProcessId(),
             (unsigned long)GetTickCount(), counter++);
    if (CreateDirectoryA(name, nullptr)) {
      root_ = name;
      return;
    }
  }
}

ScratchFolder::~ScratchFolder() { removeTree(root_); }

std::string ScratchFolder::path(const std::string &name) const { return root_ + "\\" + name; }

bool fileExists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<unsigned char> readWholeFile(const std::string &path) {
  std::vector<unsigned char> bytes;
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  unsigned char block[65536];
  size_t got;
  while ((got = fread(block, 1, sizeof block, file)) > 0)
    bytes.insert(bytes.end(), block, block + got);
  fclose(file);
  return bytes;
}

bool writeWholeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; it can also report a
  // failure to write buffered data.
  return fclose(file) == 0 && ok;
}

LoadedModule::LoadedModule() {
  std::string error;
  if (!loadFilterModule(builtModulePath(), &module_, &error)) ADD_FAILURE() << error;
}

LoadedModule::~LoadedModule() { unloadFilterModule(&module_); }

// Zeroes the checksum along with the serial number, because the checksum covers it. Input that is
// not whole Ogg pages from start to end gives an empty result.
std::vector<unsigned char> withoutSerialNumbers(const std::vector<unsigned char> &bytes) {
  enum { headerSize = 27, serialAt = 14, checksumAt = 22, fieldSize = 4 };
  std::vector<unsigned char> pages = bytes;
  size_t at = 0;
  while (at < pages.size()) {
    if (pages.size() - at < headerSize || memcmp(&pages[at], "OggS", 4) != 0) return {};
    const size_t segments = pages[at + headerSize - 1];
    if (pages.size() - at < headerSize + segments) return {};
    size_t body = 0;
    // The body length is the sum of the segment sizes: segments of 255 and 10 bytes give 265, and
    // a page of 27 + 2 + 265 = 294 bytes.
    for (size_t i = 0; i < segments; ++i) body += pages[at + headerSize + i];
    const size_t pageSize = headerSize + segments + body;
    if (pages.size() - at < pageSize) return {};
    memset(&pages[at + serialAt], 0, fieldSize);
    memset(&pages[at + checksumAt], 0, fieldSize);
    at += pageSize;
  }
  return pages;
}

int processorsOfThisProcess() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  int count = 0;
  // Each step clears the lowest set bit: 1011, 1010, 1000, 0 counts three.
  for (; processMask != 0; processMask &= processMask - 1) ++count;
  return count;
}
