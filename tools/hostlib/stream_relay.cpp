#include "stream_relay.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>

#include <memory>
#include <vector>

#include "console_text.h"
#include "file_names.h"
#include "interruption.h"

namespace {

enum { relayBufferBytes = 1 << 16 };

/* A name no other pipe has: the process id and a count. */
std::string uniquePipeName() {
  static std::atomic<unsigned> counter(0);
  char name[80];
  snprintf(name, sizeof name, "\\\\.\\pipe\\flthost-%lu-%u",
           static_cast<unsigned long>(GetCurrentProcessId()), counter++);
  return name;
}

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
    if (!relay->failed && !relay->cutOff && fwrite(buffer.data(), 1, got, relay->stream) != got)
      relay->failed = true;
    relay->bytes += got;
  }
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
  fflush(sink);
  _setmode(_fileno(sink), _O_BINARY);
  relay->stream = sink;
  relay->worker = std::thread(drainModule, relay);
  return true;
}

void cutOffRelay(StreamRelay *relay) { relay->cutOff = true; }

bool endRelay(StreamRelay *relay) {
  if (relay->worker.joinable()) {
    if (!relay->connected) {
      /* The module never opened the pipe: open it here, so that the thread
       * stops waiting, and close it at once (no bytes either way). */
      HANDLE client = CreateFileA(relay->name.c_str(), relay->toModule ? GENERIC_READ : GENERIC_WRITE,
                                  0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    relay->worker.join();
  }
  if (relay->pipe != INVALID_HANDLE_VALUE) CloseHandle(relay->pipe);
  relay->pipe = INVALID_HANDLE_VALUE;
  return !relay->failed;
}

namespace {

/* The module's probe looks for the capture pattern of the first page in
 * the first 64 KiB of a file (a page that begins at offset 65535 is found,
 * one at 65536 is not) and refuses a file with none there, whatever
 * follows: the spool stops once that much holds no pattern. */
const int64_t probeSearchBytes = 65536;
const char capturePattern[] = "OggS";
enum { capturePatternBytes = 4, spoolPollMilliseconds = 20 };

/* One spool of standard input, shared by the thread that copies it and
 * the thread that waits for it (which may leave first, on an
 * interruption): it lives as long as either holds it. */
struct Spool {
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE; /* the temporary file, owned by the copying thread */
  HANDLE source = INVALID_HANDLE_VALUE; /* standard input, not owned */
  std::atomic<bool> finished{false};
  bool ok = false;      /* read once finished */
  bool cutShort = false; /* stopped early: no capture pattern where the probe looks */
};

/* Does the capture pattern begin in head (the stream's first bytes) at an
 * offset below probeSearchBytes? */
bool patternWhereTheProbeLooks(const std::vector<char> &head) {
  for (size_t at = 0; at + capturePatternBytes <= head.size() && at < static_cast<size_t>(probeSearchBytes); ++at)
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
      if (GetLastError() != ERROR_BROKEN_PIPE) ok = false;
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(spool->file, buffer.data(), got, &written, nullptr) || written != got) {
      ok = false;
      break;
    }
    if (looking) {
      head.insert(head.end(), buffer.data(), buffer.data() + got);
      if (patternWhereTheProbeLooks(head)) {
        looking = false;
        head.clear();
      } else if (static_cast<int64_t>(head.size()) >= probeSearchBytes + capturePatternBytes - 1) {
        spool->cutShort = true;
        break;
      }
    }
  }
  if (!CloseHandle(spool->file)) ok = false;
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
    *error = "cannot create a temporary file for standard input";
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
    *error = "cannot create a temporary file for standard input";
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
    *error = "cannot copy standard input to a temporary file";
    return false;
  }
  *path = utf8FromWide(name);
  return true;
}

bool pathOfStandardInput(StandardInputCopy *copy, const char *command, std::string *path) {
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
