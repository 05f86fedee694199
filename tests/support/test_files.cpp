#include "test_files.h"

#include <windows.h>
#include <stdio.h>

#include <gtest/gtest.h>

namespace {

void removeTree(const std::string &folder) {
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = entry.cFileName;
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
    snprintf(name, sizeof name, "%sovf-test-%lu-%lu-%u", base,
             (unsigned long)GetCurrentProcessId(), (unsigned long)GetTickCount(), counter++);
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
  while ((got = fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
  fclose(file);
  return bytes;
}

bool writeWholeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && ok;
}

LoadedModule::LoadedModule() {
  std::string error;
  if (!loadFilterModule(builtModulePath(), &module_, &error)) ADD_FAILURE() << error;
}

LoadedModule::~LoadedModule() { unloadFilterModule(&module_); }
