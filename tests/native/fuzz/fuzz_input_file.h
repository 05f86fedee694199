/* The fuzz input as a file on disk (in memory-backed /dev/shm when there is
 * one), rewritten for every input; one path per process. */
#ifndef OVF_FUZZ_INPUT_FILE_H
#define OVF_FUZZ_INPUT_FILE_H

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

inline void removeFuzzInputFile();

/* Every target that uses the path has the file removed at exit (the writer
 * writes its saves there). Registered after the path is made, so the path
 * outlives the removal. */
inline const std::string &fuzzInputPath() {
  static const std::string path = [] {
    const char *folder =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    return std::string(folder) + "/ovf-fuzz-" + std::to_string(getpid()) + ".ogg";
  }();
  static const bool removedAtExit = atexit(removeFuzzInputFile) == 0;
  (void)removedAtExit;
  return path;
}

inline void removeFuzzInputFile() { unlink(fuzzInputPath().c_str()); }

/* Writes the bytes to fuzzInputPath(); aborts if it cannot. */
inline const char *writeFuzzInputFile(const unsigned char *data, size_t size) {
  FILE *file = fopen(fuzzInputPath().c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  if (fclose(file) != 0) abort();
  return fuzzInputPath().c_str();
}

#endif
