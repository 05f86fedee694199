#include "stream_reader.h"

#include <windows.h>
#include <io.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "interruption.h"

/* One buffer, filled by the thread when the reader asks and emptied by
 * the reader: the two never touch it at once. Lives as long as either
 * holds it. */
struct StreamReadAhead {
  HANDLE source = INVALID_HANDLE_VALUE; /* a duplicate of the stream's handle, owned */
  std::mutex lock;
  std::condition_variable changed;
  std::vector<char> buffer; /* the bytes of the last fill */
  size_t start = 0;         /* the first byte of buffer not yet taken */
  size_t end = 0;           /* past the last byte of the last fill */
  bool fillWanted = false;  /* the reader asked for a fill; the thread clears it when done */
  bool atEnd = false;       /* the stream has ended (or reading it failed) */
  bool failed = false;      /* reading it failed */
  bool abandoned = false;   /* endStreamReader: no more fills */
  StreamReadAhead() = default;
  StreamReadAhead(const StreamReadAhead &) = delete;
  StreamReadAhead &operator=(const StreamReadAhead &) = delete;
  ~StreamReadAhead() {
    if (source != INVALID_HANDLE_VALUE) CloseHandle(source);
  }
};

namespace {

/* The most one fill reads; how often a waiting read looks for an
 * interruption. */
enum { fillBytes = 1 << 16, interruptionPollMilliseconds = 20 };

void fillOnRequest(std::shared_ptr<StreamReadAhead> shared) {
  std::unique_lock<std::mutex> lock(shared->lock);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->fillWanted || shared->abandoned; });
    if (shared->abandoned) return;
    lock.unlock();
    DWORD got = 0;
    const bool read = ReadFile(shared->source, shared->buffer.data(),
                               static_cast<DWORD>(shared->buffer.size()), &got, nullptr) != 0;
    /* A pipe whose writer has closed it reads as broken: its end. */
    const bool failed = !read && GetLastError() != ERROR_BROKEN_PIPE;
    lock.lock();
    shared->start = 0;
    shared->end = read ? got : 0;
    shared->atEnd = shared->end == 0;
    shared->failed = failed;
    shared->fillWanted = false;
    shared->changed.notify_all();
    if (shared->atEnd) return;
  }
}

} // namespace

bool startStreamReader(FILE *source, StreamReader *reader, std::string *error) {
  *reader = StreamReader();
  std::shared_ptr<StreamReadAhead> shared = std::make_shared<StreamReadAhead>();
  HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(source))), process,
                       &shared->source, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    shared->source = INVALID_HANDLE_VALUE;
    *error = "cannot read the stream (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  shared->buffer.resize(fillBytes);
  std::thread(fillOnRequest, shared).detach();
  reader->shared = shared;
  return true;
}

int64_t readFromStreamReader(StreamReader *reader, void *buffer, size_t count) {
  if (reader->interrupted || reader->shared == nullptr) return -1;
  StreamReadAhead &shared = *reader->shared;
  char *into = static_cast<char *>(buffer);
  size_t done = 0;
  std::unique_lock<std::mutex> lock(shared.lock);
  while (done < count) {
    if (shared.start == shared.end) {
      if (shared.atEnd) break;
      shared.fillWanted = true;
      shared.changed.notify_all();
      while (shared.fillWanted) {
        if (interruptionRequested()) {
          reader->interrupted = true;
          return -1;
        }
        shared.changed.wait_for(lock, std::chrono::milliseconds(interruptionPollMilliseconds));
      }
      if (shared.failed) return -1;
      continue;
    }
    size_t step = shared.end - shared.start;
    if (step > count - done) step = count - done;
    memcpy(into + done, shared.buffer.data() + shared.start, step);
    shared.start += step;
    done += step;
  }
  /* A stream that ends as an interruption comes was most likely cut by
   * it (Ctrl-C ends the program that feeds a pipe too): not its real end. */
  if (done < count && interruptionRequested()) {
    reader->interrupted = true;
    return -1;
  }
  return static_cast<int64_t>(done);
}

void endStreamReader(StreamReader *reader) {
  if (reader->shared != nullptr) {
    std::lock_guard<std::mutex> lock(reader->shared->lock);
    reader->shared->abandoned = true;
    reader->shared->changed.notify_all();
  }
  reader->shared.reset();
}
