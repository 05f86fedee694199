/*
 * Gives the tests a temporary folder, whole-file reads and writes, and computed 16-bit tones. The
 * folder lives as long as its NativeScratch object, whose path() names the files in it. The file
 * helpers call stdio and POSIX directly, not the Win32 functions whose failures the tests inject.
 * They report failure by value only, and an empty vector from a read can also mean an empty file.
 */
#include "native_files.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

NativeScratch::NativeScratch() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/ovf-native-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable copy with its own terminating
  // zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) abort();
  root_ = buffer.data();
}

NativeScratch::~NativeScratch() {
  DIR *folder = opendir(root_.c_str());
  if (folder) {
    while (dirent *entry = readdir(folder)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      // rmdir removes only an empty folder, so the files go first. Subfolders are not entered, so
      // tests should create plain files only.
      unlink(path(entry->d_name).c_str());
    }
    closedir(folder);
  }
  rmdir(root_.c_str());
}

bool nativeFileExists(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

std::vector<unsigned char> nativeReadFile(const std::string &path) {
  std::vector<unsigned char> bytes;
  FILE *file = fopen(path.c_str(), "rb");
  if (!file) return bytes;
  unsigned char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  fclose(file);
  return bytes;
}

bool nativeWriteFile(const std::string &path, const std::vector<unsigned char> &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // can also report an error in flushing buffered bytes.
  return fclose(file) == 0 && ok;
}

std::vector<unsigned char> nativeToneSamples(int frames, int channels, int rate) {
  std::vector<unsigned char> bytes;
  bytes.reserve((size_t)frames * channels * 2);
  for (int i = 0; i < frames; ++i) {
    double t = (double)i / rate;
    for (int c = 0; c < channels; ++c) {
      // Channel 0 carries 220 Hz and channel 1 330 Hz, so swapped channels would show. The peak is
      // at most 0.4 of full scale, about 13107, so nothing clips.
      double value =
          0.3 * sin(2 * M_PI * (220.0 + 110.0 * c) * t) + 0.1 * sin(2 * M_PI * 3520.0 * t);
      int sample = (int)lrint(value * 32767.0);
      bytes.push_back((unsigned char)(sample & 0xff));
      bytes.push_back((unsigned char)((sample >> 8) & 0xff));
    }
  }
  return bytes;
}
