#include "module_faults.h"

#include <stdio.h>
#include <stdlib.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "import_patch.h"

namespace {

struct ArmedFault {
  FaultedCall call;
  uint32_t atCall; /* absolute call number; 0 when disarmed */
  FaultKind kind;
  bool fired;
};

uint32_t callCounts[faultedCallCount];
ArmedFault armed = {faultCreateFile, 0, failOutright, false};
long liveFileHandles = 0;
long liveLocalBlocks = 0;
long liveHeapBlocks = 0;
long liveStreams = 0;
/* Event and thread handles the module holds: CloseHandle counts these
 * apart from files. */
std::vector<HANDLE> syncHandles;
/* Ids of the threads the module started; those no longer running are
 * dropped at each count. */
std::vector<DWORD> moduleThreadIds;
std::vector<ImportPatch> patches;

/* Counts the call; true (and the kind) when it is the one to fail. */
bool countAndCheck(FaultedCall call, FaultKind *kind) {
  uint32_t number = ++callCounts[call];
  if (armed.atCall == 0 || armed.call != call || number != armed.atCall) return false;
  armed.fired = true;
  *kind = armed.kind;
  return true;
}

template <typename Function> Function original(int index) {
  return reinterpret_cast<Function>(patches[index].original);
}

/* Indices into patches, in the order installModuleFaults adds them. */
enum {
  patchCreateFile, patchReadFile, patchWriteFile, patchSetFilePointer, patchGetFileSizeEx,
  patchLocalAlloc, patchLocalFree, patchMalloc, patchCalloc, patchRealloc, patchFree,
  patchFopen, patchFclose, patchFread, patchFseek, patchCloseHandle, patchGetFileType,
  patchCreateEvent, patchCreateThread
};

HANDLE WINAPI faultyCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
  FaultKind kind;
  if (countAndCheck(faultCreateFile, &kind)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = original<decltype(&CreateFileA)>(patchCreateFile)(name, access, share, security, disposition,
                                                                  flags, templateFile);
  if (file != INVALID_HANDLE_VALUE) ++liveFileHandles;
  return file;
}

BOOL WINAPI countingCloseHandle(HANDLE object) {
  BOOL closed = original<decltype(&CloseHandle)>(patchCloseHandle)(object);
  if (!closed) return closed;
  auto sync = std::find(syncHandles.begin(), syncHandles.end(), object);
  if (sync != syncHandles.end()) syncHandles.erase(sync);
  else --liveFileHandles;
  return closed;
}

HANDLE WINAPI faultyCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                                 LPCSTR name) {
  FaultKind kind;
  if (countAndCheck(faultCreateEvent, &kind)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  HANDLE event =
      original<decltype(&CreateEventA)>(patchCreateEvent)(security, manualReset, initialState, name);
  if (event != NULL) syncHandles.push_back(event);
  return event;
}

HANDLE WINAPI faultyCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                 LPDWORD threadId) {
  FaultKind kind;
  if (countAndCheck(faultCreateThread, &kind)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  DWORD id = 0;
  HANDLE thread = original<decltype(&CreateThread)>(patchCreateThread)(security, stackSize, start,
                                                                       parameter, flags, &id);
  if (threadId) *threadId = id;
  if (thread != NULL) {
    syncHandles.push_back(thread);
    moduleThreadIds.push_back(id);
  }
  return thread;
}

BOOL WINAPI faultyReadFile(HANDLE file, LPVOID buffer, DWORD wanted, LPDWORD got, LPOVERLAPPED overlapped) {
  FaultKind kind;
  if (countAndCheck(faultReadFile, &kind)) {
    if (kind == failOutright) {
      if (got) *got = 0;
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    }
    wanted /= 2;
  }
  return original<decltype(&ReadFile)>(patchReadFile)(file, buffer, wanted, got, overlapped);
}

BOOL WINAPI faultyWriteFile(HANDLE file, LPCVOID buffer, DWORD wanted, LPDWORD written,
                            LPOVERLAPPED overlapped) {
  FaultKind kind;
  if (countAndCheck(faultWriteFile, &kind)) {
    if (kind == failOutright) {
      if (written) *written = 0;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    wanted /= 2;
  }
  return original<decltype(&WriteFile)>(patchWriteFile)(file, buffer, wanted, written, overlapped);
}

DWORD WINAPI faultySetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
  FaultKind kind;
  if (countAndCheck(faultSetFilePointer, &kind)) {
    SetLastError(ERROR_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  return original<decltype(&SetFilePointer)>(patchSetFilePointer)(file, distance, high, method);
}

BOOL WINAPI faultyGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  FaultKind kind;
  if (countAndCheck(faultGetFileSizeEx, &kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return original<decltype(&GetFileSizeEx)>(patchGetFileSizeEx)(file, size);
}

DWORD WINAPI faultyGetFileType(HANDLE file) {
  FaultKind kind;
  if (countAndCheck(faultGetFileType, &kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  return original<decltype(&GetFileType)>(patchGetFileType)(file);
}

HLOCAL WINAPI faultyLocalAlloc(UINT flags, SIZE_T bytes) {
  FaultKind kind;
  if (countAndCheck(faultLocalAlloc, &kind)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HLOCAL block = original<decltype(&LocalAlloc)>(patchLocalAlloc)(flags, bytes);
  if (block) ++liveLocalBlocks;
  return block;
}

HLOCAL WINAPI countingLocalFree(HLOCAL block) {
  HLOCAL result = original<decltype(&LocalFree)>(patchLocalFree)(block);
  if (block && result == nullptr) --liveLocalBlocks;
  return result;
}

void *__cdecl countingMalloc(size_t bytes) {
  void *block = original<void *(__cdecl *)(size_t)>(patchMalloc)(bytes);
  if (block) ++liveHeapBlocks;
  return block;
}

void *__cdecl countingCalloc(size_t count, size_t bytes) {
  void *block = original<void *(__cdecl *)(size_t, size_t)>(patchCalloc)(count, bytes);
  if (block) ++liveHeapBlocks;
  return block;
}

void *__cdecl countingRealloc(void *block, size_t bytes) {
  void *moved = original<void *(__cdecl *)(void *, size_t)>(patchRealloc)(block, bytes);
  if (block == nullptr && moved != nullptr) ++liveHeapBlocks;
  if (block != nullptr && bytes == 0) --liveHeapBlocks; /* msvcrt frees it */
  return moved;
}

void __cdecl countingFree(void *block) {
  if (block) --liveHeapBlocks;
  original<void(__cdecl *)(void *)>(patchFree)(block);
}

FILE *__cdecl faultyFopen(const char *name, const char *mode) {
  FaultKind kind;
  if (countAndCheck(faultFopen, &kind)) return nullptr;
  FILE *stream = original<FILE *(__cdecl *)(const char *, const char *)>(patchFopen)(name, mode);
  if (stream) ++liveStreams;
  return stream;
}

int __cdecl countingFclose(FILE *stream) {
  if (stream) --liveStreams;
  return original<int(__cdecl *)(FILE *)>(patchFclose)(stream);
}

size_t __cdecl faultyFread(void *buffer, size_t size, size_t count, FILE *stream) {
  FaultKind kind;
  if (countAndCheck(faultFread, &kind)) {
    if (kind == failOutright) return 0;
    count /= 2;
  }
  return original<size_t(__cdecl *)(void *, size_t, size_t, FILE *)>(patchFread)(buffer, size, count, stream);
}

int __cdecl faultyFseek(FILE *stream, long offset, int origin) {
  FaultKind kind;
  if (countAndCheck(faultFseek, &kind)) return -1;
  return original<int(__cdecl *)(FILE *, long, int)>(patchFseek)(stream, offset, origin);
}

struct Redirect {
  const char *dll;
  const char *function;
  void *replacement;
  bool required;
};

} // namespace

long liveModuleThreadCount();

bool operator==(const Leftovers &a, const Leftovers &b) {
  return a.fileHandles == b.fileHandles && a.localBlocks == b.localBlocks &&
         a.heapBlocks == b.heapBlocks && a.openStreams == b.openStreams &&
         a.syncHandles == b.syncHandles && a.threads == b.threads;
}

std::vector<DWORD> processThreadIds() {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return ids;
}

long processThreadCount() { return (long)processThreadIds().size(); }

long liveModuleThreadCount() {
  const std::vector<DWORD> running = processThreadIds();
  std::vector<DWORD> stillRunning;
  for (DWORD id : moduleThreadIds)
    if (std::find(running.begin(), running.end(), id) != running.end()) stillRunning.push_back(id);
  moduleThreadIds = stillRunning;
  return (long)moduleThreadIds.size();
}

bool installModuleFaults(HMODULE module) {
  const Redirect redirects[] = {
      {"kernel32", "CreateFileA", reinterpret_cast<void *>(&faultyCreateFileA), true},
      {"kernel32", "ReadFile", reinterpret_cast<void *>(&faultyReadFile), true},
      {"kernel32", "WriteFile", reinterpret_cast<void *>(&faultyWriteFile), true},
      {"kernel32", "SetFilePointer", reinterpret_cast<void *>(&faultySetFilePointer), true},
      {"kernel32", "GetFileSizeEx", reinterpret_cast<void *>(&faultyGetFileSizeEx), false},
      {"kernel32", "LocalAlloc", reinterpret_cast<void *>(&faultyLocalAlloc), true},
      {"kernel32", "LocalFree", reinterpret_cast<void *>(&countingLocalFree), true},
      {"msvcrt", "malloc", reinterpret_cast<void *>(&countingMalloc), false},
      {"msvcrt", "calloc", reinterpret_cast<void *>(&countingCalloc), false},
      {"msvcrt", "realloc", reinterpret_cast<void *>(&countingRealloc), false},
      {"msvcrt", "free", reinterpret_cast<void *>(&countingFree), false},
      {"msvcrt", "fopen", reinterpret_cast<void *>(&faultyFopen), true},
      {"msvcrt", "fclose", reinterpret_cast<void *>(&countingFclose), true},
      {"msvcrt", "fread", reinterpret_cast<void *>(&faultyFread), false},
      {"msvcrt", "fseek", reinterpret_cast<void *>(&faultyFseek), false},
      {"kernel32", "CloseHandle", reinterpret_cast<void *>(&countingCloseHandle), true},
      {"kernel32", "GetFileType", reinterpret_cast<void *>(&faultyGetFileType), false},
      {"kernel32", "CreateEventA", reinterpret_cast<void *>(&faultyCreateEventA), true},
      {"kernel32", "CreateThread", reinterpret_cast<void *>(&faultyCreateThread), true},
  };
  removeModuleFaults();
  for (const Redirect &redirect : redirects) {
    ImportPatch patch;
    if (!patchImport(module, redirect.dll, redirect.function, redirect.replacement, &patch) &&
        redirect.required) {
      removeModuleFaults();
      return false;
    }
    /* An import the module lacks keeps an empty patch, so indices stay. */
    patches.push_back(patch);
  }
  resetFaultCounts();
  return true;
}

void removeModuleFaults() {
  for (ImportPatch &patch : patches) restoreImport(&patch);
  patches.clear();
}

void resetFaultCounts() {
  for (uint32_t &count : callCounts) count = 0;
  armed = ArmedFault{faultCreateFile, 0, failOutright, false};
}

uint32_t faultCallCount(FaultedCall call) { return callCounts[call]; }

void armFault(FaultedCall call, uint32_t callNumber, FaultKind kind) {
  armed = ArmedFault{call, callNumber ? callCounts[call] + callNumber : 0, kind, false};
}

bool faultFired() { return armed.fired; }

Leftovers currentLeftovers() {
  Leftovers now;
  now.fileHandles = liveFileHandles;
  now.localBlocks = liveLocalBlocks;
  now.heapBlocks = liveHeapBlocks;
  now.openStreams = liveStreams;
  now.syncHandles = (long)syncHandles.size();
  now.threads = liveModuleThreadCount();
  return now;
}

const char *faultedCallName(FaultedCall call) {
  static const char *const names[faultedCallCount] = {
      "CreateFileA", "ReadFile", "WriteFile", "SetFilePointer", "GetFileSizeEx", "GetFileType",
      "LocalAlloc",  "fopen",    "fread",     "fseek",          "CreateEventA",  "CreateThread"};
  return names[call];
}
