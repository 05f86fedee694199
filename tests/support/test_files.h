/* Small helpers shared by the test programs. */
#ifndef OVF_TEST_FILES_H
#define OVF_TEST_FILES_H

#include <string>
#include <vector>

#include "filter_module.h"

/* The module under test, as built. */
inline const char *builtModulePath() { return OVF_MODULE_PATH; }

/* A fresh, empty folder for one test, removed with its files at the end. */
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;
  /* Windows path of name inside the folder. */
  std::string path(const std::string &name) const;
  const std::string &root() const { return root_; }

 private:
  std::string root_;
};

bool fileExists(const std::string &path);
std::vector<unsigned char> readWholeFile(const std::string &path);
bool writeWholeFile(const std::string &path, const std::vector<unsigned char> &bytes);

/* The Ogg pages of bytes with every page's stream serial number and
 * checksum zeroed, so that two files the writer made at different tick
 * counts compare byte for byte; empty when bytes are not whole pages. */
std::vector<unsigned char> withoutSerialNumbers(const std::vector<unsigned char> &bytes);

/* Processors this process may run on. */
int processorsOfThisProcess();

/* The module loaded for a test; fails the test when it cannot be loaded. */
class LoadedModule {
 public:
  LoadedModule();
  ~LoadedModule();
  LoadedModule(const LoadedModule &) = delete;
  LoadedModule &operator=(const LoadedModule &) = delete;
  const FilterModule &operator*() const { return module_; }
  const FilterModule *operator->() const { return &module_; }
  bool loaded() const { return module_.library != nullptr; }

 private:
  FilterModule module_;
};

#endif
