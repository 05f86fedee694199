/*
 * Puts wrappers in place of a loaded module's imports, so a test can number the calls, make one of
 * them fail and see which resources stay open. installModuleFaults fills patches; a wrapper that
 * can fail asks countAndCheck first, then either reports a failure or goes on through original()
 * to the saved function and adjusts a live count. Threads and events take a second path: they are
 * recorded in syncObjects and judged only when currentLeftovers asks. Install before arming, since
 * installing ends by disarming. The live counts are not zeroed here, so compare two snapshots
 * rather than one absolute value.
 */
#include "module_faults.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "import_patch.h"

namespace {

// Holds a single failure: arming another replaces it and clears fired.
struct ArmedFault {
  FaultedCall call;
  uint32_t atCall; /* absolute call number; 0 when disarmed */
  FaultKind kind;
  bool fired;
};

volatile LONG callCounts[faultedCallCount];
ArmedFault armed = {faultCreateFile, 0, failOutright, false};
// Signed, because the module may release something it obtained before its imports were redirected,
// which takes a count below zero.
volatile LONG liveFileHandles = 0;
volatile LONG liveLocalBlocks = 0;
volatile LONG liveHeapBlocks = 0;
volatile LONG liveStreams = 0;
std::vector<ImportPatch> patches;

/* A thread or an event the module created. The module's own handle, whose
 * close is not a file's (null once closed), and for a thread a duplicate of
 * ours, to see whether the thread still runs after the module's handle is
 * gone. A record is dropped once the module's handle is closed and the
 * thread, if it is one, has ended. */
struct SyncObject {
  HANDLE modules;
  HANDLE ours; /* threads only; null for an event */
};
CRITICAL_SECTION syncListLock;
bool syncListReady = false;
std::vector<SyncObject> syncObjects; /* under syncListLock */

void lockSyncList() {
  if (!syncListReady) {
    InitializeCriticalSection(&syncListLock);
    syncListReady = true;
  }
  EnterCriticalSection(&syncListLock);
}

void rememberSyncObject(HANDLE modules, HANDLE ours) {
  lockSyncList();
  syncObjects.push_back({modules, ours});
  LeaveCriticalSection(&syncListLock);
}

/* Counts the call; true (and the kind) when it is the one to fail. */
bool countAndCheck(FaultedCall call, FaultKind *kind) {
  // The incremented value is this call's own number, so two threads calling at once cannot both
  // match atCall. The test is for equality, so the calls after the failing one go through again.
  uint32_t number = static_cast<uint32_t>(InterlockedIncrement(&callCounts[call]));
  if (armed.atCall == 0 || armed.call != call || number != armed.atCall) return false;
  armed.fired = true;
  *kind = armed.kind;
  return true;
}

// Function must repeat the real signature, calling convention included, because the cast hides a
// mismatch from the compiler. The index is valid only while patches is filled.
template <typename Function>
Function original(int index) {
  return reinterpret_cast<Function>(patches[index].original);
}

/* Indices into patches, in the order installModuleFaults adds them. */
enum {
  // These are not FaultedCall values and the two orders differ: patchLocalAlloc is 5 while
  // faultLocalAlloc is 6. A new entry needs the same place here and in the redirects table.
  patchCreateFile,
  patchReadFile,
  patchWriteFile,
  patchSetFilePointer,
  patchGetFileSizeEx,
  patchLocalAlloc,
  patchLocalFree,
  patchMalloc,
  patchCalloc,
  patchRealloc,
  patchFree,
  patchFopen,
  patchFclose,
  patchFread,
  patchFseek,
  patchCloseHandle,
  patchGetFileType,
  patchCreateEvent,
  patchCreateThread
};

// An injected failure returns before the real call, so no file is created or truncated and the
// live count stays put. The kind is ignored here: a shortTransfer armed on a call that moves no
// data fails it outright.
HANDLE WINAPI faultyCreateFileA(LPCSTR name, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE templateFile) {
  FaultKind kind;
  if (countAndCheck(faultCreateFile, &kind)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = original<decltype(&CreateFileA)>(patchCreateFile)(name, access, share, security,
                                                                  disposition, flags, templateFile);
  if (file != INVALID_HANDLE_VALUE) InterlockedIncrement(&liveFileHandles);
  return file;
}

/* Whether object is a thread or event handle the module was given; forgets
 * it. Done before the close, so that a handle value the system hands out
 * again at once is not taken for the old one. */
bool forgetModulesSyncHandle(HANDLE object) {
  lockSyncList();
  bool found = false;
  for (SyncObject &sync : syncObjects) {
    if (sync.modules == object) {
      // Cleared rather than erased, because a thread's record still holds our duplicate, which
      // countSyncObjects needs to see whether the thread has ended.
      sync.modules = nullptr;
      found = true;
      break;
    }
  }
  LeaveCriticalSection(&syncListLock);
  return found;
}

BOOL WINAPI countingCloseHandle(HANDLE object) {
  bool isSync = forgetModulesSyncHandle(object);
  BOOL closed = original<decltype(&CloseHandle)>(patchCloseHandle)(object);
  // A handle not found in syncObjects is taken for a file's. A new wrapper that hands out another
  // sort of handle must record it there, or closing it would lower the file count.
  if (closed && !isSync) InterlockedDecrement(&liveFileHandles);
  return closed;
}

HANDLE WINAPI faultyCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset,
                                 BOOL initialState, LPCSTR name) {
  FaultKind kind;
  if (countAndCheck(faultCreateEvent, &kind)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE event = original<decltype(&CreateEventA)>(patchCreateEvent)(security, manualReset,
                                                                     initialState, name);
  if (event != nullptr) rememberSyncObject(event, nullptr);
  return event;
}

HANDLE WINAPI faultyCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                 LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags,
                                 LPDWORD id) {
  FaultKind kind;
  if (countAndCheck(faultCreateThread, &kind)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE thread = original<decltype(&CreateThread)>(patchCreateThread)(security, stack, start,
                                                                       argument, flags, id);
  if (thread == nullptr) return nullptr;
  HANDLE ours = nullptr;
  // Duplicated before the module receives its handle, so the module cannot have closed it yet.
  // SYNCHRONIZE is the one right the later wait needs. If duplication fails, the open handle is
  // still counted but the thread is never reported as running.
  if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &ours, SYNCHRONIZE, FALSE,
                       0)) {
    ours = nullptr;
  }
  rememberSyncObject(thread, ours);
  return thread;
}

/* What the module's threads and events leave: threads that still run and
 * handles the module has not closed. Records of ended, closed threads and of
 * closed events are forgotten. */
void countSyncObjects(long *runningThreads, long *openHandles) {
  lockSyncList();
  *runningThreads = 0;
  *openHandles = 0;
  std::vector<SyncObject> kept;
  for (const SyncObject &sync : syncObjects) {
    // A zero timeout polls without blocking. A thread that still runs after its handle was closed
    // adds 1 to runningThreads and 0 to openHandles; one that has ended with its handle open adds
    // 0 and 1. Both records are kept.
    bool running = sync.ours != nullptr && WaitForSingleObject(sync.ours, 0) != WAIT_OBJECT_0;
    if (running) ++*runningThreads;
    if (sync.modules != nullptr) ++*openHandles;
    if (running || sync.modules != nullptr) {
      kept.push_back(sync);
    } else if (sync.ours != nullptr) {
      // Goes through this program's own import, not the module's, so countingCloseHandle does not
      // see it. The record is left out of kept, so the duplicate is closed once.
      CloseHandle(sync.ours);
    }
  }
  syncObjects = kept;
  LeaveCriticalSection(&syncListLock);
}

BOOL WINAPI faultyReadFile(HANDLE file, LPVOID buffer, DWORD wanted, LPDWORD got,
                           LPOVERLAPPED overlapped) {
  FaultKind kind;
  if (countAndCheck(faultReadFile, &kind)) {
    if (kind == failOutright) {
      // The caller may pass null here when it makes an overlapped read.
      if (got) *got = 0;
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    }
    // Asking the real call for less gives a true short read: a request for 8192 bytes succeeds
    // with at most 4096, and a request for 1 byte becomes 0.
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
    // The first half of the buffer really reaches the file, so the file afterwards holds a partial
    // write and not merely a false count.
    wanted /= 2;
  }
  return original<decltype(&WriteFile)>(patchWriteFile)(file, buffer, wanted, written, overlapped);
}

DWORD WINAPI faultySetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
  FaultKind kind;
  if (countAndCheck(faultSetFilePointer, &kind)) {
    // INVALID_SET_FILE_POINTER can also be the low half of a valid position; the last error is
    // what tells a caller that this is a failure.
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
    // FILE_TYPE_UNKNOWN is also a legitimate answer when the last error is NO_ERROR, so the error
    // code is what marks the failure.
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
  if (block) InterlockedIncrement(&liveLocalBlocks);
  return block;
}

HLOCAL WINAPI countingLocalFree(HLOCAL block) {
  HLOCAL result = original<decltype(&LocalFree)>(patchLocalFree)(block);
  // LocalFree returns null on success and the handle itself on failure, so a block that could not
  // be freed stays counted.
  if (block && result == nullptr) InterlockedDecrement(&liveLocalBlocks);
  return result;
}

// The heap wrappers only count: they have no FaultedCall value, so no failure can be armed for
// them.
void *__cdecl countingMalloc(size_t bytes) {
  void *block = original<void *(__cdecl *)(size_t)>(patchMalloc)(bytes);
  if (block) InterlockedIncrement(&liveHeapBlocks);
  return block;
}

void *__cdecl countingCalloc(size_t count, size_t bytes) {
  void *block = original<void *(__cdecl *)(size_t, size_t)>(patchCalloc)(count, bytes);
  if (block) InterlockedIncrement(&liveHeapBlocks);
  return block;
}

void *__cdecl countingRealloc(void *block, size_t bytes) {
  void *moved = original<void *(__cdecl *)(void *, size_t)>(patchRealloc)(block, bytes);
  // Resizing a live block leaves the count alone, and so does a failed resize, since the old block
  // then remains valid. Only a null block that becomes a real one adds 1.
  if (block == nullptr && moved != nullptr) InterlockedIncrement(&liveHeapBlocks);
  if (block != nullptr && bytes == 0) InterlockedDecrement(&liveHeapBlocks); /* msvcrt frees it */
  return moved;
}

void __cdecl countingFree(void *block) {
  if (block) InterlockedDecrement(&liveHeapBlocks);
  original<void(__cdecl *)(void *)>(patchFree)(block);
}

FILE *__cdecl faultyFopen(const char *name, const char *mode) {
  FaultKind kind;
  if (countAndCheck(faultFopen, &kind)) return nullptr;
  FILE *stream = original<FILE *(__cdecl *)(const char *, const char *)>(patchFopen)(name, mode);
  if (stream) InterlockedIncrement(&liveStreams);
  return stream;
}

int __cdecl countingFclose(FILE *stream) {
  // Counted down whatever fclose returns, because the stream is gone even when closing reports an
  // error.
  if (stream) InterlockedDecrement(&liveStreams);
  return original<int(__cdecl *)(FILE *)>(patchFclose)(stream);
}

size_t __cdecl faultyFread(void *buffer, size_t size, size_t count, FILE *stream) {
  FaultKind kind;
  if (countAndCheck(faultFread, &kind)) {
    // The stream is not touched, so neither its end-of-file nor its error indicator is set by this
    // failure.
    if (kind == failOutright) return 0;
    // Halves the items, not the bytes: 4096 items of 1 byte become 2048, but 1 item of 4096 bytes
    // becomes 0.
    count /= 2;
  }
  return original<size_t(__cdecl *)(void *, size_t, size_t, FILE *)>(patchFread)(buffer, size,
                                                                                 count, stream);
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

// A field added to Leftovers must be compared here too, or the soak tests would not notice it
// growing.
bool operator==(const Leftovers &a, const Leftovers &b) {
  return a.fileHandles == b.fileHandles && a.localBlocks == b.localBlocks &&
         a.heapBlocks == b.heapBlocks && a.openStreams == b.openStreams &&
         a.runningThreads == b.runningThreads && a.syncHandles == b.syncHandles;
}

bool installModuleFaults(HMODULE module) {
  const Redirect redirects[] = {
      {"kernel32", "CreateFileA", reinterpret_cast<void *>(&faultyCreateFileA), true},
      {"kernel32", "ReadFile", reinterpret_cast<void *>(&faultyReadFile), true},
      {"kernel32", "WriteFile", reinterpret_cast<void *>(&faultyWriteFile), true},
      /* No reader moves a file pointer any more (every read is at an
       * offset); kept for a writer or reader that would. */
      {"kernel32", "SetFilePointer", reinterpret_cast<void *>(&faultySetFilePointer), false},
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
      {"kernel32", "CreateEventA", reinterpret_cast<void *>(&faultyCreateEventA), false},
      {"kernel32", "CreateThread", reinterpret_cast<void *>(&faultyCreateThread), true},
  };
  // Undoes an earlier installation, so that patches starts empty and the enum's indices match
  // again.
  removeModuleFaults();
  for (const Redirect &redirect : redirects) {
    ImportPatch patch;
    if (!patchImport(module, redirect.dll, redirect.function, redirect.replacement, &patch) &&
        redirect.required) {
      // Puts back the imports redirected so far, so a failed installation leaves none of them
      // pointing at a wrapper.
      removeModuleFaults();
      return false;
    }
    /* An import the module lacks keeps an empty patch, so indices stay. */
    patches.push_back(patch);
  }
  resetFaultCounts();
  return true;
}

// Leaves the live counts and syncObjects alone, so currentLeftovers can still tell after removal,
// or after the module is unloaded, whether its threads have ended.
void removeModuleFaults() {
  for (ImportPatch &patch : patches) restoreImport(&patch);
  patches.clear();
}

void resetFaultCounts() {
  for (volatile LONG &count : callCounts) count = 0;
  armed = ArmedFault{faultCreateFile, 0, failOutright, false};
}

// Calls since the last reset, the failed one included. It stays 0 for an optional import the
// module lacks.
uint32_t faultCallCount(FaultedCall call) { return static_cast<uint32_t>(callCounts[call]); }

// Turns a relative number into an absolute one: with 5 calls counted, a callNumber of 2 gives
// atCall 7, and the second call from now matches.
void armFault(FaultedCall call, uint32_t callNumber, FaultKind kind) {
  armed = ArmedFault{call, callNumber ? static_cast<uint32_t>(callCounts[call]) + callNumber : 0,
                     kind, false};
}

bool faultFired() { return armed.fired; }

// The counts are read one after another, so the snapshot is consistent only while the module's
// threads are not changing them. It also drops finished records through countSyncObjects.
Leftovers currentLeftovers() {
  Leftovers now;
  now.fileHandles = liveFileHandles;
  now.localBlocks = liveLocalBlocks;
  now.heapBlocks = liveHeapBlocks;
  now.openStreams = liveStreams;
  countSyncObjects(&now.runningThreads, &now.syncHandles);
  return now;
}

// The names follow FaultedCall, not the patch indices, and call must be below faultedCallCount. A
// value added to the enum without a name here would yield null.
const char *faultedCallName(FaultedCall call) {
  static const char *const names[faultedCallCount] = {
      "CreateFileA", "ReadFile", "WriteFile", "SetFilePointer", "GetFileSizeEx", "GetFileType",
      "LocalAlloc",  "fopen",    "fread",     "fseek",          "CreateEventA",  "CreateThread"};
  return names[call];
}
