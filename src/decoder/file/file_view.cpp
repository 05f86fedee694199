#include "decoder/file/file_view.h"

#include <string.h>

#include "decoder/file/codec_chain.h"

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

bool stopping(const FileView *view) {
  return view->stopReads != nullptr && view->stopReads->load();
}

/* One disk read of the view at file offset `at`: everything before the
 * first unreadable byte; nothing once the view's decoder is stopping. */
DWORD readViewAt(const FileView *view, int64_t at, unsigned char *destination, DWORD bytes) {
  if (stopping(view)) return 0;
  bool failed = false;
  DWORD got = readAtOffset(view->file, at, destination, bytes, &failed);
  if (failed && !stopping(view)) got = readUpToTheFault(view->file, at, destination, bytes, got);
  return got;
}

int64_t fileSize(HANDLE file) {
  LARGE_INTEGER size;
  return GetFileSizeEx(file, &size) ? size.QuadPart : -1;
}

} // namespace

DWORD readFileAt(HANDLE file, int64_t at, void *destination, DWORD bytes) {
  bool failed = false;
  unsigned char *to = static_cast<unsigned char *>(destination);
  DWORD got = readAtOffset(file, at, to, bytes, &failed);
  if (failed) got = readUpToTheFault(file, at, to, bytes, got);
  return got;
}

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

bool openDiskView(FileView *view, HANDLE file, int64_t start, int64_t end) {
  unsigned char *readAhead =
      static_cast<unsigned char *>(LocalAlloc(LMEM_FIXED, viewReadAheadBytes));
  if (readAhead == nullptr) return false;
  view->file = file;
  view->pages = nullptr;
  view->stopReads = nullptr;
  view->readAhead = readAhead;
  view->readAheadStart = 0;
  view->readAheadFilled = 0;
  moveDiskView(view, start, end);
  return true;
}

void openPipeView(FileView *view, HANDLE file, PageStream *pages) {
  view->file = file;
  view->pages = pages;
  view->start = 0;
  view->end = viewToFileEnd;
  view->position = 0;
  view->stopReads = nullptr;
  view->readAhead = nullptr;
  view->readAheadStart = 0;
  view->readAheadFilled = 0;
}

void moveDiskView(FileView *view, int64_t start, int64_t end) {
  view->start = start;
  view->end = end;
  view->position = 0;
}

void closeView(FileView *view) {
  if (view->readAhead != nullptr) LocalFree(view->readAhead);
  view->readAhead = nullptr;
  view->readAheadFilled = 0;
}

int32_t readView(FileView *view, void *destination, int32_t bytes) {
  if (bytes <= 0) return 0;
  if (view->pages != nullptr) {
    int32_t got = readPageStream(view->pages, destination, bytes);
    view->position += got;
    return got;
  }
  const int64_t at = view->start + view->position;
  int64_t wanted = bytes;
  if (view->end != viewToFileEnd && view->end - at < wanted) wanted = view->end - at;
  unsigned char *to = static_cast<unsigned char *>(destination);
  int64_t delivered = 0;
  while (delivered < wanted) {
    const int64_t from = at + delivered;
    const int64_t intoReadAhead = from - view->readAheadStart;
    if (intoReadAhead >= 0 && intoReadAhead < view->readAheadFilled) {
      int64_t held = view->readAheadFilled - intoReadAhead;
      int64_t amount = wanted - delivered < held ? wanted - delivered : held;
      memcpy(to + delivered, view->readAhead + intoReadAhead, static_cast<size_t>(amount));
      delivered += amount;
      continue;
    }
    view->readAheadStart = from;
    view->readAheadFilled =
        static_cast<int32_t>(readViewAt(view, from, view->readAhead, viewReadAheadBytes));
    /* Nothing read is the end of the file, or of what can be read. */
    if (view->readAheadFilled == 0) break;
  }
  view->position += delivered;
  return static_cast<int32_t>(delivered);
}

bool seekView(FileView *view, int64_t offset, int origin) {
  if (view->pages != nullptr) {
    /* A pipe goes back only to its segment's start. */
    if (origin != 0 || offset != 0 || !rewindPageStream(view->pages)) return false;
    view->position = 0;
    return true;
  }
  int64_t base = view->position;
  if (origin == 0) base = 0;
  if (origin == 2) base = viewLength(view);
  if (base < 0 || (origin != 0 && origin != 1 && origin != 2)) return false;
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return false;
  if (view->end != viewToFileEnd && target > view->end - view->start) return false;
  view->position = target;
  return true;
}

int64_t tellView(const FileView *view) { return view->position; }

bool viewSeeks(const FileView *view) { return view->pages == nullptr; }

int64_t viewLength(const FileView *view) {
  if (view->pages != nullptr) return -1;
  if (view->end != viewToFileEnd) return view->end - view->start;
  int64_t size = fileSize(view->file);
  return size < 0 ? -1 : (size > view->start ? size - view->start : 0);
}
