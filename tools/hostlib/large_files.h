/*
 * Positions past 2 GiB in standard-I/O streams, the same in the Windows
 * build and in the native test build: WAV files of 4 GiB and more (RF64)
 * and long Ogg files.
 */
#ifndef OVF_HOSTLIB_LARGE_FILES_H
#define OVF_HOSTLIB_LARGE_FILES_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

/* Moves to offset from the start; false when the stream cannot. */
inline bool seekFileTo(FILE *file, int64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, offset, SEEK_SET) == 0;
#else
  return fseeko(file, (off_t)offset, SEEK_SET) == 0;
#endif
}

/* The stream's size in bytes, leaving it at its end; -1 when it has none
 * (a pipe). */
inline int64_t sizeOfFile(FILE *file) {
#ifdef _WIN32
  if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
  return _ftelli64(file);
#else
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  return (int64_t)ftello(file);
#endif
}

/* A pipe cannot seek: it has no position. */
inline bool isSeekable(FILE *file) {
#ifdef _WIN32
  return _ftelli64(file) >= 0;
#else
  return ftello(file) >= 0;
#endif
}

#endif
