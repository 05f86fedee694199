/*
 * Moves bytes between a standard stream and a named pipe on a worker thread, or copies the stream
 * to a temporary file when a pipe will not do. A start function creates the pipe, fills in the
 * relay and only then starts the worker, which waits for a client, copies until its source ends
 * and records stream failures in the relay. endRelay joins that worker before closing the pipe, so
 * the relay must stay at the same address from start to end. The spooled copy is made on first
 * request, and its path is reused until it is removed.
 */
#include "stream_relay.h"

#include <fcntl.h>
#include <io.h>

#include <vector>

#include "console_text.h"
#include "file_names.h"

namespace {

enum { relayBufferBytes = 1 << 16 };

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

// Direction is seen from the server's end: outbound means flthost writes and the module reads. The
// pipe allows a single instance and blocks, so the worker sleeps in its calls instead of polling.
bool createPipe(bool toModule, StreamRelay *relay, std::string *error) {
  relay->name = uniquePipeName();
  relay->toModule = toModule;
  relay->pipe = CreateNamedPipeA(relay->name.c_str(),
                                 toModule ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                 relayBufferBytes, relayBufferBytes, 0, nullptr);
  if (relay->pipe == INVALID_HANDLE_VALUE) {
    *error = "cannot create a pipe for the module (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

/* Waits for the module to open the pipe; false when it was never opened
 * (endRelay then connected to it itself). */
bool waitForModule(StreamRelay *relay) {
  // A client may open the pipe between its creation and this call. ConnectNamedPipe then returns
  // zero with ERROR_PIPE_CONNECTED, although the connection is good.
  bool connected = ConnectNamedPipe(relay->pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
  relay->connected = connected;
  return connected;
}

void feedModule(StreamRelay *relay) {
  if (!waitForModule(relay)) return;
  std::vector<char> buffer(relayBufferBytes);
  for (;;) {
    size_t got = fread(buffer.data(), 1, buffer.size(), relay->stream);
    if (got == 0) {
      // fread gives 0 both at the end of input and on an error; only ferror tells them apart.
      if (ferror(relay->stream)) relay->failed = true;
      break;
    }
    DWORD written = 0;
    /* A module that closed the pipe early (a refused file) wants no more. */
    if (!WriteFile(relay->pipe, buffer.data(), static_cast<DWORD>(got), &written, nullptr) ||
        written != got)
      break;
    relay->bytes += static_cast<int64_t>(got);
  }
  // Disconnecting discards whatever the client has not read yet, so the flush first waits until
  // the module has taken it all.
  FlushFileBuffers(relay->pipe);
  DisconnectNamedPipe(relay->pipe);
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
    // After a failed write the loop goes on reading and drops the data; otherwise the module would
    // block on a full pipe. bytes therefore counts what was received, not what reached the sink.
    if (!relay->failed && fwrite(buffer.data(), 1, got, relay->stream) != got) relay->failed = true;
    relay->bytes += got;
  }
  // The last bytes may still sit in the stream's buffer, so a write error can first show here.
  if (fflush(relay->stream) != 0) relay->failed = true;
}

} // namespace

bool startInputRelay(FILE *source, StreamRelay *relay, std::string *error) {
  if (!createPipe(true, relay, error)) return false;
  _setmode(_fileno(source), _O_BINARY);
  relay->stream = source;
  relay->worker = std::thread(feedModule, relay);
  return true;
}

bool startOutputRelay(FILE *sink, StreamRelay *relay, std::string *error) {
  if (!createPipe(false, relay, error)) return false;
  // Text already buffered goes out under the old mode, before the switch to binary ends newline
  // translation.
  fflush(sink);
  _setmode(_fileno(sink), _O_BINARY);
  relay->stream = sink;
  relay->worker = std::thread(drainModule, relay);
  return true;
}

bool endRelay(StreamRelay *relay) {
  if (relay->worker.joinable()) {
    if (!relay->connected) {
      /* The module never opened the pipe: open it here, so that the thread
       * stops waiting, and close it at once (no bytes either way). */
      HANDLE client = CreateFileA(relay->name.c_str(), relay->toModule ? GENERIC_READ : GENERIC_WRITE,
                                  0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    // The worker uses the pipe handle and updates the non-atomic bytes until it returns, so the
    // join comes before the close and before the result is read.
    relay->worker.join();
  }
  if (relay->pipe != INVALID_HANDLE_VALUE) CloseHandle(relay->pipe);
  relay->pipe = INVALID_HANDLE_VALUE;
  return !relay->failed;
}

bool spoolToTemporaryFile(FILE *source, std::string *path, std::string *error) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"flt", 0, name) == 0) {
    *error = "cannot create a temporary file for standard input";
    return false;
  }
  *path = utf8FromWide(name);
  _setmode(_fileno(source), _O_BINARY);
  FILE *spool = _wfopen(name, L"wb");
  if (spool == nullptr) {
    // GetTempFileNameW has already created the file on disk, so it must be deleted even though it
    // could not be opened.
    DeleteFileW(name);
    *error = "cannot create a temporary file for standard input";
    return false;
  }
  std::vector<char> buffer(relayBufferBytes);
  bool ok = true;
  for (;;) {
    size_t got = fread(buffer.data(), 1, buffer.size(), source);
    if (got == 0) {
      ok = !ferror(source);
      break;
    }
    if (fwrite(buffer.data(), 1, got, spool) != got) {
      ok = false;
      break;
    }
  }
  // fclose writes out the remaining buffer, so a full disk may be noticed only here.
  if (fclose(spool) != 0) ok = false;
  if (!ok) {
    DeleteFileW(name);
    *error = "cannot copy standard input to a temporary file";
    return false;
  }
  return true;
}

bool pathOfStandardInput(StandardInputCopy *copy, const char *command, std::string *path) {
  // Standard input can be consumed only once, so a failure is remembered too: later calls return
  // false without reading or printing again.
  if (copy->path.empty() && !copy->failed) {
    std::string error;
    if (!spoolToTemporaryFile(stdin, &copy->path, &error)) {
      copy->failed = true;
      copy->path.clear();
      printText(stderr, "%s: standard input: %s\n", command, error.c_str());
      return false;
    }
  }
  if (copy->failed) return false;
  *path = copy->path;
  return true;
}

void removeStandardInputCopy(StandardInputCopy *copy) {
  if (!copy->path.empty()) DeleteFileW(wideFromUtf8(copy->path).c_str());
  copy->path.clear();
}
