#include "decoder/win32_callbacks.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The library passes stdio's origins; SetFilePointer takes the same values. */
static_assert(SEEK_SET == FILE_BEGIN, "origin 0 is the start");
static_assert(SEEK_CUR == FILE_CURRENT, "origin 1 is the current position");
static_assert(SEEK_END == FILE_END, "origin 2 is the end");

size_t win32Read(void *destination, size_t itemSize, size_t itemCount, void *fileHandle) {
  DWORD wanted = static_cast<DWORD>(itemSize * itemCount);
  DWORD got = 0;
  /* The success flag is not looked at: a failed read reports what it got,
   * usually 0, and the library takes that for the end of the file. */
  ReadFile(static_cast<HANDLE>(fileHandle), destination, wanted, &got, nullptr);
  return got;
}

int win32Seek(void *fileHandle, ogg_int64_t offset, int origin) {
  LONG high = static_cast<LONG>(offset >> 32);
  LONG low = static_cast<LONG>(offset & 0xFFFFFFFF);
  /* A low part of 0xFFFFFFFF is a valid result too, so only the error code
   * tells a failure apart. */
  SetLastError(NO_ERROR);
  DWORD result = SetFilePointer(static_cast<HANDLE>(fileHandle), low, &high,
                                static_cast<DWORD>(origin));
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

namespace {

/* One ReadFile of up to `bytes` at `at`, under the handle's lock; the
 * bytes read, and in *failed whether the seek or the read failed (it may
 * still have delivered some bytes). */
DWORD readAt(const PositionalFile *file, ogg_int64_t at, void *destination, DWORD bytes, bool *failed) {
  DWORD got = 0;
  EnterCriticalSection(file->handleLock);
  LONG high = static_cast<LONG>(at >> 32);
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(file->file, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN);
  *failed = low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR;
  if (!*failed) *failed = !ReadFile(file->file, destination, bytes, &got, nullptr);
  LeaveCriticalSection(file->handleLock);
  return got;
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
    file->windowFilled = static_cast<int32_t>(readAt(file, file->position, file->window, positionalWindowBytes, &failed));
    if (file->windowFilled > 0) continue;
    if (failed) {
      /* A disk may fail a whole read over a bad spot that lies beyond what
       * the library asked for: what was asked is read alone, so that the
       * error ends the stream where a reader without the window ends it. */
      DWORD got = readAt(file, file->position, to + delivered, static_cast<DWORD>(wanted - delivered), &failed);
      delivered += got;
      file->position += got;
    }
    /* As win32Read: a failed or short read ends this read with what it
     * got, which the library takes for the end of the file. */
    break;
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

bool openPositionalFile(PositionalFile *positional, HANDLE file, CRITICAL_SECTION *handleLock) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  unsigned char *window = static_cast<unsigned char *>(LocalAlloc(LMEM_FIXED, positionalWindowBytes));
  if (window == nullptr) return false;
  positional->file = file;
  positional->handleLock = handleLock;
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
