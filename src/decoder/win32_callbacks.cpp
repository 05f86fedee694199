#include "decoder/win32_callbacks.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The library passes stdio's origins; SetFilePointer takes the same values. */
static_assert(SEEK_SET == FILE_BEGIN, "origin 0 is the start");
static_assert(SEEK_CUR == FILE_CURRENT, "origin 1 is the current position");
static_assert(SEEK_END == FILE_END, "origin 2 is the end");

namespace {

/* One ReadFile of `bytes` at file offset `at`, through an OVERLAPPED
 * offset, so that no file pointer is shared and no lock is needed; the
 * bytes read, and in *failed whether the disk failed the read (it may
 * still have delivered some bytes). The end of the file is no failure. */
DWORD readAtOffset(HANDLE file, int64_t at, void *destination, DWORD bytes, bool *failed) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  BOOL read = ReadFile(file, destination, bytes, &got, &where);
  /* At or past the end, a read at an offset fails with ERROR_HANDLE_EOF. */
  *failed = !read && GetLastError() != ERROR_HANDLE_EOF;
  return got;
}

} // namespace

DWORD readUpToTheFault(HANDLE file, int64_t at, unsigned char *destination, DWORD wanted,
                       DWORD got) {
  /* Halving pieces: at most about twice log2(wanted) reads, and the first
   * byte the disk cannot read ends what is delivered whatever the position
   * and size of the request that met it. */
  DWORD piece = (wanted - got + 1) / 2;
  while (got < wanted && piece > 0) {
    if (piece > wanted - got) piece = wanted - got;
    bool failed = false;
    DWORD more = readAtOffset(file, at + got, destination + got, piece, &failed);
    got += more;
    if (failed && more > 0) break; /* the disk said where its fault begins */
    if (failed) {
      piece /= 2;
      continue;
    }
    if (more < piece) break; /* the end of the file */
  }
  return got;
}

size_t win32Read(void *destination, size_t itemSize, size_t itemCount, void *fileHandle) {
  HANDLE file = static_cast<HANDLE>(fileHandle);
  DWORD wanted = static_cast<DWORD>(itemSize * itemCount);
  DWORD got = 0;
  /* A failed read reports what it got, and the library takes a short read
   * for the end of the file. */
  if (ReadFile(file, destination, wanted, &got, nullptr) || GetFileType(file) != FILE_TYPE_DISK)
    return got;
  /* A disk failed the read, perhaps over a bad spot beyond the bytes
   * before it: those are read on their own, so that a read error ends the
   * stream at the first unreadable byte, as it does for the decoders of
   * other threads (PositionalFile), whatever the library asked for. The
   * pointer has moved by what the failed read delivered. */
  const int64_t after = win32Position(file);
  if (after < 0) return got;
  const int64_t at = after - got;
  got = readUpToTheFault(file, at, static_cast<unsigned char *>(destination), wanted, got);
  win32Seek(file, at + got, SEEK_SET);
  return got;
}

int win32Seek(void *fileHandle, ogg_int64_t offset, int origin) {
  LONG high = static_cast<LONG>(offset >> 32);
  LONG low = static_cast<LONG>(offset & 0xFFFFFFFF);
  /* A low part of 0xFFFFFFFF is a valid result too, so only the error code
   * tells a failure apart. */
  SetLastError(NO_ERROR);
  DWORD result =
      SetFilePointer(static_cast<HANDLE>(fileHandle), low, &high, static_cast<DWORD>(origin));
  if (result == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  return 0;
}

int win32Close(void *fileHandle) {
  CloseHandle(static_cast<HANDLE>(fileHandle));
  return 0;
}

long win32Tell(void *fileHandle) {
  DWORD position = SetFilePointer(static_cast<HANDLE>(fileHandle), 0, nullptr, FILE_CURRENT);
  return static_cast<long>(static_cast<int32_t>(position));
}

const ov_callbacks win32Callbacks = {win32Read, win32Seek, win32Close, win32Tell};

const ov_callbacks win32StreamCallbacks = {win32Read, nullptr, win32Close, nullptr};

int64_t win32Position(HANDLE file) {
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  return (static_cast<int64_t>(high) << 32) | low;
}

namespace {

/* One read at the record's offset, unless its decoder is stopping. */
DWORD positionalReadAt(const PositionalFile *file, int64_t at, void *destination, DWORD bytes,
                       bool *failed) {
  if (file->stopReads != nullptr && file->stopReads->load()) {
    *failed = true;
    return 0;
  }
  return readAtOffset(file->file, at, destination, bytes, failed);
}

size_t positionalRead(void *destination, size_t itemSize, size_t itemCount, void *source) {
  PositionalFile *file = static_cast<PositionalFile *>(source);
  unsigned char *to = static_cast<unsigned char *>(destination);
  const size_t wanted = itemSize * itemCount;
  size_t delivered = 0;
  while (delivered < wanted) {
    ogg_int64_t intoWindow = file->position - file->windowStart;
    if (intoWindow >= 0 && intoWindow < file->windowFilled) {
      size_t inWindow = static_cast<size_t>(file->windowFilled - intoWindow);
      size_t amount = wanted - delivered < inWindow ? wanted - delivered : inWindow;
      memcpy(to + delivered, file->window + intoWindow, amount);
      delivered += amount;
      file->position += static_cast<ogg_int64_t>(amount);
      continue;
    }
    bool failed = false;
    file->windowStart = file->position;
    DWORD got =
        positionalReadAt(file, file->position, file->window, positionalWindowBytes, &failed);
    /* As win32Read: where the disk fails, everything before the first
     * unreadable byte is read, so the stream ends at the same byte
     * whatever window met the fault. A stopping decoder reads nothing. */
    if (failed && !(file->stopReads != nullptr && file->stopReads->load()))
      got = readUpToTheFault(file->file, file->position, file->window, positionalWindowBytes, got);
    file->windowFilled = static_cast<int32_t>(got);
    /* An empty window is the end of the file, or of what can be read. */
    if (got == 0) break;
  }
  return delivered;
}

int positionalSeek(void *source, ogg_int64_t offset, int origin) {
  PositionalFile *file = static_cast<PositionalFile *>(source);
  ogg_int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? file->position : file->size;
  if (base + offset < 0) return -1;
  file->position = base + offset;
  return 0;
}

int positionalClose(void * /*source*/) { return 0; }

long positionalTell(void *source) {
  return static_cast<long>(static_cast<PositionalFile *>(source)->position);
}

} // namespace

const ov_callbacks win32PositionalCallbacks = {positionalRead, positionalSeek, positionalClose,
                                               positionalTell};

bool openPositionalFile(PositionalFile *positional, HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  unsigned char *window =
      static_cast<unsigned char *>(LocalAlloc(LMEM_FIXED, positionalWindowBytes));
  if (window == nullptr) return false;
  positional->file = file;
  positional->stopReads = nullptr;
  positional->position = 0;
  positional->size = size.QuadPart;
  positional->window = window;
  positional->windowStart = 0;
  positional->windowFilled = 0;
  return true;
}

void closePositionalFile(PositionalFile *positional) {
  LocalFree(positional->window);
  positional->window = nullptr;
  positional->windowFilled = 0;
}

bool opensAsStream(HANDLE fileHandle) {
  if (GetFileType(fileHandle) != FILE_TYPE_DISK) return true;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(fileHandle, &size)) return true;
  return size.QuadPart > win32TellLimit;
}

const ov_callbacks *callbacksForHandle(HANDLE fileHandle) {
  return opensAsStream(fileHandle) ? &win32StreamCallbacks : &win32Callbacks;
}
