/*
 * A view of an open file: what one codec library reads as its whole file.
 * Every source reads through one (the whole file, the stretch of a chained
 * file that one library reads, a pipe's segment, or a sibling's view of
 * its original's file), and the libraries' callbacks (view_adapters.h)
 * read, seek and tell on it.
 *
 * A disk file is read at offsets (ReadFile with an OVERLAPPED offset), so
 * a view keeps its own position and moves no file pointer that another
 * view reads by: several views read one handle on several threads at once
 * with no lock between them. A failed read delivers everything before the
 * first byte the disk cannot read (readUpToTheFault), whatever offset and
 * size it had, so every view of a file ends at the same byte.
 */
#ifndef OGGVORBIS_FLT_FILE_VIEW_H
#define OGGVORBIS_FLT_FILE_VIEW_H

#include <windows.h>
#include <stdint.h>

#include <atomic>

struct PageStream;

/* The end of a view that reaches the file's end, wherever that is when
 * it is read. */
const int64_t viewToFileEnd = INT64_MAX;

/* Bytes one disk read asks for: the libraries ask for 2 KiB at a time, and
 * libvorbisfile scans back in chunks of 64 KiB, which one read holds. */
enum { viewReadAheadBytes = 65536 };

struct FileView {
  HANDLE file;                        /* the file read; the view never closes it */
  PageStream *pages;                  /* a pipe's segment (codec_chain.h): read through it,
                                         seeks only back to its start; null for a disk file */
  int64_t start;                      /* offset in the file of the view's first byte */
  int64_t end;                        /* offset of the byte after its last, or viewToFileEnd */
  int64_t position;                   /* where the next read starts, from start */
  const std::atomic<bool> *stopReads; /* while it holds, no further disk read starts (a
                                         decoder that is stopping); null: never. Its owner's */
  unsigned char *readAhead;           /* viewReadAheadBytes of the file, LocalAlloc'd by
                                         openDiskView and freed by closeView */
  int64_t readAheadStart;             /* offset in the file of readAhead[0] */
  int32_t readAheadFilled;            /* bytes of readAhead that hold the file's; 0: none */
};

/* A view of bytes [start, end) of a disk file (end may be viewToFileEnd),
 * at position 0, no stop flag. False (and nothing to close) when its
 * read-ahead cannot be had. */
bool openDiskView(FileView *view, HANDLE file, int64_t start, int64_t end);

/* A view of a pipe's segment, read through the page stream (the caller's). */
void openPipeView(FileView *view, HANDLE file, PageStream *pages);

/* Moves a disk view onto bytes [start, end) of its file at position 0; what
 * it read ahead stays valid, as it holds the file's bytes. */
void moveDiskView(FileView *view, int64_t start, int64_t end);

/* Frees what openDiskView allocated; the file stays open. */
void closeView(FileView *view);

/* Reads up to `bytes` bytes at the position and moves past them; the count
 * read: 0 at the view's end, at the first unreadable byte, or while the
 * stop flag holds. */
int32_t readView(FileView *view, void *destination, int32_t bytes);

/* Moves the position to offset from origin 0 (the view's start), 1 (the
 * position) or 2 (its end); false, and the position kept, when the target
 * lies before the start or past the end of a view of a stretch. A pipe's
 * view moves only back to its start, and only while those bytes are still
 * held. */
bool seekView(FileView *view, int64_t offset, int origin);

/* The position, from the view's start. */
int64_t tellView(const FileView *view);

/* Whether seekView can move it anywhere: a disk file's view. */
bool viewSeeks(const FileView *view);

/* Bytes of the view (of a view to the file's end, as the file has now);
 * -1 for a pipe's or when the size cannot be had. */
int64_t viewLength(const FileView *view);

/* One disk read of up to `bytes` bytes at file offset `at`, as a view
 * reads (at an offset, no file pointer moved): the bytes before the first
 * one the disk cannot read; fewer at the end of the file. For a reader of
 * the whole file that needs no view of it (the survey, codec_chain.h). */
DWORD readFileAt(HANDLE file, int64_t at, void *destination, DWORD bytes);

/* Where a read of `wanted` bytes at file offset `at` failed after
 * delivering `got` of them into destination: reads on in halving pieces,
 * so that everything before the first byte the disk cannot read is
 * delivered, whatever position and size the request had. Returns the bytes
 * delivered in all. */
DWORD readUpToTheFault(HANDLE file, int64_t at, unsigned char *destination, DWORD wanted,
                       DWORD got);

#endif
