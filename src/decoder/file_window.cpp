/*
 * Reads and seeks within a window by keeping its own position: a seek on a disk file only changes
 * that number, and the next read moves the file pointer, while a pipe's window hands both to its
 * page stream.
 */
#include "decoder/file_window.h"

#include "decoder/codec_chain.h"

int32_t readWindow(FileWindow *window, void *destination, int32_t bytes) {
  if (window->pages != nullptr) {
    int32_t got = readPageStream(window->pages, destination, bytes);
    window->position += got;
    return got;
  }
  int64_t left = window->end - window->start - window->position;
  if (bytes <= 0 || left <= 0) return 0;
  DWORD wanted = left < bytes ? static_cast<DWORD>(left) : static_cast<DWORD>(bytes);
  int64_t at = window->start + window->position;
  LONG high = static_cast<LONG>(at >> 32);
  // 0xFFFFFFFF is also a valid low half, as in offset 0x1FFFFFFFF, so only the last error, cleared
  // beforehand, tells a failure apart.
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(window->file, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return 0;
  DWORD got = 0;
  /* A failed read gives what it got, usually 0: the end of the window. */
  ReadFile(window->file, destination, wanted, &got, nullptr);
  window->position += got;
  return static_cast<int32_t>(got);
}

bool seekWindow(FileWindow *window, int64_t offset, int origin) {
  if (window->pages != nullptr) {
    /* A pipe goes back only to its segment's start. */
    if (origin != 0 || offset != 0 || !rewindPageStream(window->pages)) return false;
    window->position = 0;
    return true;
  }
  int64_t length = window->end - window->start;
  int64_t base = origin == 0 ? 0 : origin == 1 ? window->position : length;
  int64_t target = base + offset;
  // The end itself is allowed; a read there returns 0. A refused seek leaves the position as it
  // was.
  if (target < 0 || target > length) return false;
  window->position = target;
  return true;
}
