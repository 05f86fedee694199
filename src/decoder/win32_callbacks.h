/*
 * The file callbacks through which libvorbisfile reads a file by its Win32
 * handle. The data-source pointer the library passes to each callback is the
 * HANDLE itself.
 */
#ifndef OGGVORBIS_FLT_WIN32_CALLBACKS_H
#define OGGVORBIS_FLT_WIN32_CALLBACKS_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <vorbis/vorbisfile.h>

/* ReadFile of size * count bytes at the handle's pointer; returns the bytes
 * read. Where a disk fails the read, the bytes before the first unreadable
 * one (readUpToTheFault); the library takes the short read for the end of
 * the file. */
size_t win32Read(void *destination, size_t itemSize, size_t itemCount, void *fileHandle);

/* SetFilePointer with the whole 64-bit offset; origin 0, 1, 2 is FILE_BEGIN,
 * FILE_CURRENT, FILE_END. 0 when the move succeeded, -1 when it failed. */
int win32Seek(void *fileHandle, ogg_int64_t offset, int origin);

/* CloseHandle; returns 0. */
int win32Close(void *fileHandle);

/* The current position; valid only below 2 GiB, which is why files of that
 * size and more are read through win32StreamCallbacks. */
long win32Tell(void *fileHandle);

/* For disk files below 2 GiB: the library may seek, so it learns every link
 * of a chained file and the total duration at open. */
extern const ov_callbacks win32Callbacks;

/* For everything else (pipes, files of 2 GiB or more): no seek and no tell,
 * so the library reads the file as a stream, from start to end. */
extern const ov_callbacks win32StreamCallbacks;

/* Largest file the 32-bit tell can describe. */
enum { win32TellLimit = 0x7FFFFFFF };

/* True unless the handle is a disk file whose size the 32-bit tell can
 * report: such handles are read as streams. */
bool opensAsStream(HANDLE fileHandle);

/* The handle's file pointer, or -1 where it has none (a pipe). */
int64_t win32Position(HANDLE file);

/* Where a read of `wanted` bytes at file offset `at` failed after
 * delivering `got` of them into destination: reads on in halving pieces,
 * so that everything before the first byte the disk cannot read is
 * delivered, whatever position and size the request had. Returns the bytes
 * delivered in all. Every reader of a file ends at the same byte this way,
 * so a read error ends the stream at the same frame on one thread and on
 * several. */
DWORD readUpToTheFault(HANDLE file, int64_t at, unsigned char *destination, DWORD wanted,
                       DWORD got);

/* A reader of a handle that other decoders read at the same time, with a
 * file position of its own: every read is a ReadFile at an offset
 * (OVERLAPPED), so no thread holds a lock across another's I/O and none
 * moves a position another reads from. Lives in the record of the decoder
 * that reads through it; the handle stays its owner's.
 *
 * The library asks for 2 KiB at a time, so reads go through a window of
 * positionalWindowBytes: one ReadFile for each window of file. */
struct PositionalFile {
  HANDLE file;                        /* the shared handle; never closed through this record */
  const std::atomic<bool> *stopReads; /* when it holds, no further read starts (the decoder is
                                           stopping); null: never. Its owner's */
  ogg_int64_t position;               /* where the next read starts */
  ogg_int64_t size;                   /* the file's length, for seeks from the end */
  unsigned char *window;   /* positionalWindowBytes, LocalAlloc'd by openPositionalFile */
  ogg_int64_t windowStart; /* file offset of window[0] */
  int32_t windowFilled;    /* bytes of window that hold the file's bytes; 0: empty */
};

/* As the library's own read size for chunks it scans backwards, so one
 * window holds such a chunk. */
enum { positionalWindowBytes = 65536 };

/* Sets the record up for `file` at position 0 with its window and no stop
 * flag. False (and nothing to close) when the file's size or the window
 * cannot be had. */
bool openPositionalFile(PositionalFile *positional, HANDLE file);

/* Frees the window; the handle stays open. */
void closePositionalFile(PositionalFile *positional);

/* For a PositionalFile as data source: read, seek and tell at its own
 * position; close does nothing. Only for disk files below 2 GiB. */
extern const ov_callbacks win32PositionalCallbacks;

/* win32StreamCallbacks when opensAsStream, otherwise win32Callbacks. */
const ov_callbacks *callbacksForHandle(HANDLE fileHandle);

#endif
