/*
 * A stretch of an open file that a codec library reads as if it were the
 * whole file: the links of a chained file that belong to one codec, when
 * the file's links are of different codecs (a Vorbis link, then an Opus
 * link), or of a pipe. Positions the library sees start at 0 at the
 * window's start, and reads stop at its end.
 */
#ifndef OGGVORBIS_FLT_FILE_WINDOW_H
#define OGGVORBIS_FLT_FILE_WINDOW_H

#include <windows.h>
#include <stdint.h>

struct PageStream;

struct FileWindow {
  HANDLE file;       /* the reader's file; the window never closes it */
  PageStream *pages; /* a pipe's segment (codec_chain.h): read through it, no seeks;
                        null for a stretch of a disk file */
  int64_t start;     /* first byte of the window in the file */
  int64_t end;       /* byte after its last */
  int64_t position;  /* the library's position, from start */
};

/* Reads up to `bytes` bytes at the position; the count read (0 at the end
 * of the window or on a failed read). */
int32_t readWindow(FileWindow *window, void *destination, int32_t bytes);

/* Moves the position (origin 0 start, 1 current, 2 end, of the window);
 * false when the position would leave it. A pipe's window moves only back
 * to its start, and only while those bytes are still held. */
bool seekWindow(FileWindow *window, int64_t offset, int origin);

#endif
