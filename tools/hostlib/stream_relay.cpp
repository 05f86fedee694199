#include "stream_relay.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>

#include <memory>
#include <vector>

#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
#include "interruption.h"

namespace {

/* The pipe's buffers and a thread's reads; how often an input relay
 * looks for an interruption. */
enum { relayBufferBytes = 1 << 16, watchPollMilliseconds = 20 };

/* A name no other pipe has: the process id and a count. */
std::string uniquePipeName() {
  // Atomic, so relays started from different threads still get different numbers: process 1234
  // gets flthost-1234-0, then flthost-1234-1.
  static std::atomic<unsigned> counter(0);
  char name[80];
  snprintf(name, sizeof name, "\\\\.\\pipe\\flthost-%lu-%u",
           static_cast<unsigned long>(GetCurrentProcessId()), counter++);
  return name;
}

/* The server end of a new pipe that the module opens by name, or
 * INVALID_HANDLE_VALUE with *error. */
HANDLE createPipe(const std::string &name, DWORD direction, std::string *error) {
  HANDLE pipe =
      CreateNamedPipeA(name.c_str(), direction, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                       relayBufferBytes, relayBufferBytes, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE)
    *error = "cannot create a pipe for the module (error " + std::to_string(GetLastError()) + ")";
  return pipe;
}

/* Waits for the module to open an output relay's pipe; false when it was
 * never opened (endRelay then connected to it itself). */
bool waitForModule(StreamRelay *relay) {
  // A client may open the pipe between its creation and this call. ConnectNamedPipe then returns
  // zero with ERROR_PIPE_CONNECTED, although the connection is good.
  bool connected = ConnectNamedPipe(relay->pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
  relay->connected = connected;
  return connected;
}

} // namespace

/* Shared by the relay and the thread that feeds the module; it lives as
 * long as either holds it. */
struct InputFeed {
  HANDLE source = INVALID_HANDLE_VALUE; /* a duplicate of the stream's handle, owned */
  HANDLE pipe = INVALID_HANDLE_VALUE;   /* the server end, owned */
  std::atomic<bool> connected{false};   /* the module opened the pipe */
  std::atomic<bool> failed{false};      /* reading the stream failed (set before the pipe ends) */
  std::atomic<bool> finished{false};    /* the feeding thread is done with the pipe */
  InputFeed() = default;
  InputFeed(const InputFeed &) = delete;
  InputFeed &operator=(const InputFeed &) = delete;
  ~InputFeed() {
    if (source != INVALID_HANDLE_VALUE) CloseHandle(source);
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  }
};

namespace {

/* The feeding thread: the stream into the pipe until either ends. It uses
 * Win32 handles only, no stream of the C runtime, whose lock a thread left
 * blocked in a read would hold while the process's exit waits for it. */
void feedModule(std::shared_ptr<InputFeed> feed) {
  feed->connected = ConnectNamedPipe(feed->pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
  if (!feed->connected) {
    feed->finished = true;
    return;
  }
  std::vector<char> buffer(relayBufferBytes);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(feed->source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      /* A pipe whose writer has closed it reads as broken: its end. */
      if (GetLastError() != ERROR_BROKEN_PIPE) feed->failed = true;
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    /* A module that closed the pipe early (a refused file), or a pipe
     * broken by an interruption, wants no more. */
    if (!WriteFile(feed->pipe, buffer.data(), got, &written, nullptr) || written != got) break;
  }
  FlushFileBuffers(feed->pipe);
  DisconnectNamedPipe(feed->pipe);
  feed->finished = true;
}

/* The input relay's worker: until the relay ends or the feed is done,
 * looks for an interruption, from which on it breaks the pipe (again at
 * each look: a module that opened it after the first has it broken too). */
void watchForInterruption(StreamRelay *relay) {
  while (!relay->ending && !relay->feed->finished) {
    if (interruptionRequested()) DisconnectNamedPipe(relay->feed->pipe);
    Sleep(watchPollMilliseconds);
  }
}

void drainModule(StreamRelay *relay) {
  if (!waitForModule(relay)) return;
  std::vector<char> buffer(relayBufferBytes);
  for (;;) {
    DWORD got = 0;
    /* The module closing its end ends the stream (a broken pipe). */
    if (!ReadFile(relay->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
        got == 0)
      break;
    if (!relay->failed && !relay->cutOff && fwrite(buffer.data(), 1, got, relay->stream) != got)
      relay->failed = true;
    relay->bytes += got;
  }
  if (fflush(relay->stream) != 0) relay->failed = true;
}

} // namespace

bool startInputRelay(FILE *source, StreamRelay *relay, std::string *error) {
  relay->name = uniquePipeName();
  relay->toModule = true;
  std::shared_ptr<InputFeed> feed = std::make_shared<InputFeed>();
  HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(source))), process,
                       &feed->source, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    feed->source = INVALID_HANDLE_VALUE;
    *error = "cannot read the stream (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  feed->pipe = createPipe(relay->name, PIPE_ACCESS_OUTBOUND, error);
  if (feed->pipe == INVALID_HANDLE_VALUE) return false;
  relay->feed = feed;
  std::thread(feedModule, feed).detach();
  relay->worker = std::thread(watchForInterruption, relay);
  return true;
}

bool startOutputRelay(FILE *sink, StreamRelay *relay, std::string *error) {
  relay->name = uniquePipeName();
  relay->toModule = false;
  relay->pipe = createPipe(relay->name, PIPE_ACCESS_INBOUND, error);
  if (relay->pipe == INVALID_HANDLE_VALUE) return false;
  fflush(sink);
  _setmode(_fileno(sink), _O_BINARY);
  relay->stream = sink;
  relay->worker = std::thread(drainModule, relay);
  return true;
}

void cutOffRelay(StreamRelay *relay) { relay->cutOff = true; }

namespace {

/* Opens the pipe as the module would and closes it at once, so that a
 * thread waiting for the module to open it stops waiting (no bytes either
 * way). */
void releaseWaitForModule(const StreamRelay &relay) {
  HANDLE client = CreateFileA(relay.name.c_str(), relay.toModule ? GENERIC_READ : GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
}

bool endInputRelay(StreamRelay *relay) {
  std::shared_ptr<InputFeed> feed = relay->feed;
  relay->ending = true;
  if (relay->worker.joinable()) relay->worker.join();
  if (feed == nullptr) return true;
  if (!feed->connected && !feed->finished) releaseWaitForModule(*relay);
  /* A feed still at work is left to itself: the module has let go of the
   * pipe, so its next write fails, and a read of a stream that sends
   * nothing is not waited for. */
  if (!feed->finished) DisconnectNamedPipe(feed->pipe);
  bool ok = !feed->failed;
  relay->feed.reset();
  return ok;
}

} // namespace

bool endRelay(StreamRelay *relay) {
  if (relay->toModule) return endInputRelay(relay);
  if (relay->worker.joinable()) {
    if (!relay->connected) releaseWaitForModule(*relay);
    relay->worker.join();
  }
  if (relay->pipe != INVALID_HANDLE_VALUE) CloseHandle(relay->pipe);
  relay->pipe = INVALID_HANDLE_VALUE;
  return !relay->failed;
}

namespace {

/* The module's probe looks for the capture pattern of the first page in
 * the first MiB of a file (a page that begins at offset 1048575 is found,
 * one at 1048576 is not) and refuses a file with none there, whatever
 * follows: the spool stops once that much holds no pattern. */
const int64_t probeSearchBytes = 1 << 20;
const char capturePattern[] = "OggS";
enum { capturePatternBytes = 4, spoolPollMilliseconds = 20 };

/* One spool of a stream, shared by the thread that copies it and
 * the thread that waits for it (which may leave first, on an
 * interruption): it lives as long as either holds it. */
struct Spool {
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;   /* the temporary file, owned by the copying thread */
  HANDLE source = INVALID_HANDLE_VALUE; /* the stream, not owned */
  std::atomic<bool> finished{false};
  bool ok = false;       /* read once finished */
  std::string failure;   /* why not ok, read once finished */
  bool cutShort = false; /* stopped early: no capture pattern where the probe looks */
};

/* Does the capture pattern begin in head (the stream's first bytes) at an
 * offset from searchedFrom on and below probeSearchBytes? */
bool patternWhereTheProbeLooks(const std::vector<char> &head, size_t searchedFrom) {
  for (size_t at = searchedFrom;
       at + capturePatternBytes <= head.size() && at < static_cast<size_t>(probeSearchBytes); ++at)
    if (memcmp(head.data() + at, capturePattern, capturePatternBytes) == 0) return true;
  return false;
}

void copyToSpool(std::shared_ptr<Spool> spool) {
  std::vector<char> buffer(relayBufferBytes);
  std::vector<char> head; /* the first bytes, until the pattern is found or cannot be any more */
  bool looking = true;
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(spool->source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      /* A pipe whose writer has closed it reads as broken: its end. */
      DWORD code = GetLastError();
      if (code != ERROR_BROKEN_PIPE) {
        ok = false;
        spool->failure = "reading it failed: " + fileErrorCause(code);
      }
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(spool->file, buffer.data(), got, &written, nullptr) || written != got) {
      ok = false;
      spool->failure = "writing its copy failed: " + fileErrorCause(GetLastError());
      break;
    }
    if (looking) {
      /* Each offset is searched once: a pattern may straddle two reads. */
      const size_t searchedFrom =
          head.size() < capturePatternBytes - 1 ? 0 : head.size() - (capturePatternBytes - 1);
      head.insert(head.end(), buffer.data(), buffer.data() + got);
      if (patternWhereTheProbeLooks(head, searchedFrom)) {
        looking = false;
        head.clear();
      } else if (static_cast<int64_t>(head.size()) >= probeSearchBytes + capturePatternBytes - 1) {
        spool->cutShort = true;
        break;
      }
    }
  }
  if (!CloseHandle(spool->file) && ok) {
    ok = false;
    spool->failure = "writing its copy failed: " + fileErrorCause(GetLastError());
  }
  spool->file = INVALID_HANDLE_VALUE;
  spool->ok = ok;
  spool->finished = true;
}

} // namespace

bool spoolToTemporaryFile(FILE *source, std::string *path, std::string *error) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"flt", 0, name) == 0) {
    *error = "cannot create a temporary file to copy it to";
    return false;
  }
  std::shared_ptr<Spool> spool = std::make_shared<Spool>();
  spool->path = name;
  /* Shared for deletion: a copy left behind by an interruption is removed
   * now and vanishes once its last handle closes. */
  spool->file = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (spool->file == INVALID_HANDLE_VALUE) {
    DeleteFileW(name);
    *error = "cannot create a temporary file to copy it to";
    return false;
  }
  /* The Win32 handle, not the C runtime's stream: a copy that an
   * interruption leaves blocked in a read holds no lock of the runtime,
   * which the process's exit would wait for. */
  fflush(source);
  spool->source = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(source)));
  std::thread copier(copyToSpool, spool);
  copier.detach();
  while (!spool->finished) {
    if (interruptionRequested()) {
      DeleteFileW(name);
      *error = "interrupted while copying it to a temporary file; the copy was removed";
      return false;
    }
    Sleep(spoolPollMilliseconds);
  }
  if (!spool->ok) {
    DeleteFileW(name);
    *error = spool->failure + "; the copy was removed";
    return false;
  }
  *path = utf8FromWide(name);
  return true;
}

namespace {

/* Which stream a name reaches, as StreamCopies::Copy::stream says it. */
std::string streamNamedBy(const std::string &name) {
  return namesStandardInput(name) ? std::string("-") : name;
}

/* A new copy of the stream that name reaches; prints why not. */
StreamCopyOutcome copyStream(const char *command, const std::string &name, std::string *path) {
  const std::string shown = namesStandardInput(name) ? std::string("standard input") : name;
  FileIdentity unused;
  std::string error;
  FILE *source = openInputFile(name, &unused, &error);
  if (source == nullptr) {
    printText(stderr, "%s: %s: %s\n", command, shown.c_str(), error.c_str());
    return streamCopyFailed;
  }
  const bool copied = spoolToTemporaryFile(source, path, &error);
  if (!copied && interruptionRequested()) {
    /* The copying thread may still be reading the stream: it is left
     * open for the process's exit, which this run now heads for. */
    printText(stderr, "%s: %s: %s\n", command, shown.c_str(), error.c_str());
    return streamCopyInterrupted;
  }
  if (source != stdin) fclose(source);
  if (!copied) {
    printText(stderr, "%s: %s: %s\n", command, shown.c_str(), error.c_str());
    return streamCopyFailed;
  }
  return streamCopied;
}

} // namespace

StreamCopyOutcome pathOfStreamCopy(StreamCopies *copies, const char *command,
                                   const std::string &name, std::string *path) {
  const std::string stream = streamNamedBy(name);
  for (const StreamCopies::Copy &copy : copies->copies) {
    if (copy.stream != stream) continue;
    if (copy.path.empty()) return streamCopyFailed;
    *path = copy.path;
    return streamCopied;
  }
  StreamCopies::Copy copy;
  copy.stream = stream;
  StreamCopyOutcome outcome = copyStream(command, name, &copy.path);
  if (outcome != streamCopied) copy.path.clear();
  copies->copies.push_back(copy);
  if (outcome == streamCopied) *path = copy.path;
  return outcome;
}

void removeStreamCopies(StreamCopies *copies) {
  for (const StreamCopies::Copy &copy : copies->copies)
    if (!copy.path.empty()) DeleteFileW(wideFromUtf8(copy.path).c_str());
  copies->copies.clear();
}
