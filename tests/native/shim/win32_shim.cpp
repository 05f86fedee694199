/* POSIX implementation of the native Win32 stand-in (see windows.h). */
#include "windows.h"
#include "win32_shim_control.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

namespace {

/* One open file. A slot is reused only after every other slot was used, so a
 * stale handle rarely names a live file and a double close shows up. */
struct FileSlot {
  bool used;
  int fd;
  dev_t device;
  ino_t inode;
  DWORD access;
  DWORD shareMode;
};

enum { slotCount = 1024 };
FileSlot slots[slotCount];
int nextSlot = 0;
int openHandles = 0;
long liveBlocks = 0;
long badCloses = 0;
DWORD lastError = 0;
bool ticksFixed = false;
uint32_t fixedTicks = 0;

struct InjectedFailure {
  uint64_t callNumber; /* 0: none */
  bool fromThereOn;
  ShimFailure how;
};
uint64_t callCounts[shimServiceCount];
InjectedFailure failures[shimServiceCount];

/* Counts the call and tells whether it is to fail, and how. */
bool callFails(ShimService service, ShimFailure *how) {
  uint64_t number = ++callCounts[service];
  const InjectedFailure &failure = failures[service];
  if (failure.callNumber == 0) return false;
  bool hit = failure.fromThereOn ? number >= failure.callNumber : number == failure.callNumber;
  if (hit) *how = failure.how;
  return hit;
}

HANDLE handleOfSlot(int slot) { return (HANDLE)(uintptr_t)((slot + 1) * 4); }

FileSlot *slotOfHandle(HANDLE handle) {
  uintptr_t value = (uintptr_t)handle;
  if (value == 0 || value % 4 != 0) return nullptr;
  uintptr_t slot = value / 4 - 1;
  if (slot >= (uintptr_t)slotCount || !slots[slot].used) return nullptr;
  return &slots[slot];
}

/* Would an open with access/shareMode clash with the handles open on the
 * same file, by the Windows sharing rules? */
bool sharingClash(dev_t device, ino_t inode, DWORD access, DWORD shareMode) {
  for (const FileSlot &slot : slots) {
    if (!slot.used || slot.device != device || slot.inode != inode) continue;
    if ((access & GENERIC_READ) && !(slot.shareMode & FILE_SHARE_READ)) return true;
    if ((access & GENERIC_WRITE) && !(slot.shareMode & FILE_SHARE_WRITE)) return true;
    if ((slot.access & GENERIC_READ) && !(shareMode & FILE_SHARE_READ)) return true;
    if ((slot.access & GENERIC_WRITE) && !(shareMode & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

int takeFreeSlot() {
  for (int tried = 0; tried < slotCount; ++tried) {
    int slot = (nextSlot + tried) % slotCount;
    if (!slots[slot].used) {
      nextSlot = (slot + 1) % slotCount;
      return slot;
    }
  }
  return -1;
}

/* An event or a thread. A thread's object is signalled when the thread has
 * ended; an event's when set (an auto-reset event lets one wait through and
 * clears again). */
struct SyncObject {
  bool isThread;
  bool manualReset;
  bool signalled;
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  pthread_t thread;
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
};

std::mutex syncObjectsMutex;
std::set<SyncObject *> syncObjects;
std::atomic<int> liveThreads{0};
std::atomic<int> moduleReferences{0};
std::atomic<int> processorCountOverride{0};
thread_local SyncObject *currentThreadObject = nullptr;
/* The stand-in module handle. */
char moduleTag;

SyncObject *syncObjectOfHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(syncObjectsMutex);
  auto found = syncObjects.find((SyncObject *)handle);
  return found == syncObjects.end() ? nullptr : *found;
}

SyncObject *newSyncObject(bool isThread, bool manualReset, bool signalled) {
  SyncObject *object = new SyncObject();
  object->isThread = isThread;
  object->manualReset = manualReset;
  object->signalled = signalled;
  pthread_mutex_init(&object->mutex, nullptr);
  pthread_cond_init(&object->changed, nullptr);
  std::lock_guard<std::mutex> lock(syncObjectsMutex);
  syncObjects.insert(object);
  return object;
}

void signal(SyncObject *object) {
  pthread_mutex_lock(&object->mutex);
  object->signalled = true;
  pthread_cond_broadcast(&object->changed);
  pthread_mutex_unlock(&object->mutex);
}

void threadEnded(SyncObject *object) {
  --liveThreads;
  signal(object);
}

void *threadMain(void *context) {
  SyncObject *object = (SyncObject *)context;
  currentThreadObject = object;
  object->start(object->parameter);
  threadEnded(object);
  return nullptr;
}

} // namespace

extern "C" {

HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD, HANDLE) {
  ShimFailure how = shimFailOutright;
  if (callFails(shimCreateFile, &how)) {
    lastError = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  if (fileName == nullptr || fileName[0] == 0) {
    lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  struct stat before;
  if (stat(fileName, &before) == 0) {
    if (S_ISDIR(before.st_mode)) {
      lastError = ERROR_ACCESS_DENIED;
      return INVALID_HANDLE_VALUE;
    }
    if (sharingClash(before.st_dev, before.st_ino, access, shareMode)) {
      lastError = ERROR_SHARING_VIOLATION;
      return INVALID_HANDLE_VALUE;
    }
  }
  int flags = O_CLOEXEC;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) flags |= O_RDWR;
  else if (access & GENERIC_WRITE) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  switch (disposition) {
  case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
  case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
  case OPEN_ALWAYS: flags |= O_CREAT; break;
  case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
  case OPEN_EXISTING: break;
  default:
    lastError = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  int slot = takeFreeSlot();
  if (slot < 0) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return INVALID_HANDLE_VALUE;
  }
  int fd = open(fileName, flags, 0644);
  if (fd < 0) {
    lastError = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  struct stat after;
  fstat(fd, &after);
  slots[slot] = FileSlot{true, fd, after.st_dev, after.st_ino, access, shareMode};
  ++openHandles;
  lastError = 0;
  return handleOfSlot(slot);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED) {
  if (bytesRead) *bytesRead = 0;
  FileSlot *slot = slotOfHandle(file);
  ShimFailure how = shimFailOutright;
  bool injected = callFails(shimReadFile, &how);
  if (slot == nullptr || !(slot->access & GENERIC_READ)) {
    lastError = slot ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (injected && how == shimFailOutright) {
    lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  DWORD wanted = injected ? bytesToRead / 2 : bytesToRead;
  DWORD total = 0;
  while (total < wanted) {
    ssize_t got = read(slot->fd, (char *)buffer + total, wanted - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (bytesRead) *bytesRead = total;
      lastError = ERROR_ACCESS_DENIED;
      return FALSE;
    }
    if (got == 0) break;
    total += (DWORD)got;
  }
  if (bytesRead) *bytesRead = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED) {
  if (bytesWritten) *bytesWritten = 0;
  FileSlot *slot = slotOfHandle(file);
  ShimFailure how = shimFailOutright;
  bool injected = callFails(shimWriteFile, &how);
  if (slot == nullptr || !(slot->access & GENERIC_WRITE)) {
    lastError = slot ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (injected && how == shimFailOutright) {
    lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  DWORD wanted = injected ? bytesToWrite / 2 : bytesToWrite;
  DWORD total = 0;
  while (total < wanted) {
    ssize_t put = write(slot->fd, (const char *)buffer + total, wanted - total);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (bytesWritten) *bytesWritten = total;
      lastError = ERROR_ACCESS_DENIED;
      return FALSE;
    }
    total += (DWORD)put;
  }
  if (bytesWritten) *bytesWritten = total;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
  FileSlot *slot = slotOfHandle(file);
  ShimFailure how = shimFailOutright;
  bool injected = callFails(shimSetFilePointer, &how);
  if (slot == nullptr) {
    lastError = ERROR_INVALID_HANDLE;
    return INVALID_SET_FILE_POINTER;
  }
  if (injected) {
    lastError = ERROR_ACCESS_DENIED;
    return INVALID_SET_FILE_POINTER;
  }
  int64_t offset = distanceHigh
                       ? (int64_t)(((uint64_t)(uint32_t)*distanceHigh << 32) | (uint32_t)distance)
                       : (int64_t)distance;
  int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  if (moveMethod > FILE_END) {
    lastError = ERROR_ACCESS_DENIED;
    return INVALID_SET_FILE_POINTER;
  }
  off_t current = lseek(slot->fd, 0, SEEK_CUR);
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? current : lseek(slot->fd, 0, SEEK_END);
  lseek(slot->fd, current, SEEK_SET);
  if (base + offset < 0) {
    lastError = ERROR_NEGATIVE_SEEK;
    return INVALID_SET_FILE_POINTER;
  }
  off_t position = lseek(slot->fd, base + offset, SEEK_SET);
  if (distanceHigh) *distanceHigh = (LONG)((uint64_t)position >> 32);
  lastError = NO_ERROR;
  return (DWORD)(uint64_t)position;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  FileSlot *slot = slotOfHandle(file);
  ShimFailure how = shimFailOutright;
  struct stat status;
  if (callFails(shimGetFileSize, &how) || slot == nullptr || fstat(slot->fd, &status) != 0) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  size->QuadPart = status.st_size;
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  FileSlot *slot = slotOfHandle(file);
  struct stat status;
  if (slot == nullptr || fstat(slot->fd, &status) != 0) {
    lastError = ERROR_INVALID_HANDLE;
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISREG(status.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(status.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL CloseHandle(HANDLE object) {
  FileSlot *slot = slotOfHandle(object);
  SyncObject *sync = slot == nullptr ? syncObjectOfHandle(object) : nullptr;
  if (sync != nullptr) {
    {
      std::lock_guard<std::mutex> lock(syncObjectsMutex);
      syncObjects.erase(sync);
    }
    /* A thread's object lives on until the thread has ended. */
    if (sync->isThread) {
      pthread_join(sync->thread, nullptr);
    }
    pthread_cond_destroy(&sync->changed);
    pthread_mutex_destroy(&sync->mutex);
    delete sync;
    --openHandles;
    return TRUE;
  }
  if (slot == nullptr) {
    ++badCloses;
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  close(slot->fd);
  slot->used = false;
  --openHandles;
  return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
  struct stat status;
  if (fileName == nullptr || stat(fileName, &status) != 0) {
    lastError = ERROR_FILE_NOT_FOUND;
    return FALSE;
  }
  /* Windows refuses to delete a file that is open without FILE_SHARE_DELETE. */
  for (const FileSlot &slot : slots) {
    if (slot.used && slot.device == status.st_dev && slot.inode == status.st_ino &&
        !(slot.shareMode & FILE_SHARE_DELETE)) {
      lastError = ERROR_SHARING_VIOLATION;
      return FALSE;
    }
  }
  if (unlink(fileName) != 0) {
    lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  ShimFailure how = shimFailOutright;
  if (callFails(shimLocalAlloc, &how)) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  void *block = malloc(bytes ? bytes : 1);
  if (block == nullptr) return nullptr;
  /* Memory that was not asked to be zeroed is not: a caller that relies on
   * zeroes it did not ask for reads this pattern. */
  memset(block, (flags & LMEM_ZEROINIT) ? 0 : 0xBE, bytes);
  ++liveBlocks;
  return block;
}

HLOCAL LocalFree(HLOCAL memory) {
  if (memory == nullptr) return nullptr;
  free(memory);
  --liveBlocks;
  return nullptr;
}

DWORD GetTickCount(void) {
  if (ticksFixed) return fixedTicks;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (DWORD)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

DWORD GetLastError(void) { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

int wvsprintfA(LPSTR buffer, LPCSTR format, va_list arguments) {
  enum { wsprintfLimit = 1024 };
  int written = vsnprintf(buffer, wsprintfLimit, format, arguments);
  if (written < 0) {
    buffer[0] = 0;
    return 0;
  }
  return written < wsprintfLimit ? written : wsprintfLimit - 1;
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = wvsprintfA(buffer, format, arguments);
  va_end(arguments);
  return written;
}

int lstrlenA(LPCSTR text) { return text ? (int)strlen(text) : 0; }

LPSTR lstrcpynA(LPSTR destination, LPCSTR source, int length) {
  if (destination == nullptr || source == nullptr || length <= 0) return destination;
  int i = 0;
  for (; i < length - 1 && source[i] != 0; ++i) destination[i] = source[i];
  destination[i] = 0;
  return destination;
}

/* Test-side controls. */

void shimResetCalls(void) {
  for (int service = 0; service < shimServiceCount; ++service) {
    callCounts[service] = 0;
    failures[service] = InjectedFailure{0, false, shimFailOutright};
  }
}

uint64_t shimCallCount(ShimService service) { return callCounts[service]; }

void shimFailCall(ShimService service, uint64_t callNumber, ShimFailure how) {
  failures[service] = InjectedFailure{callNumber ? callCounts[service] + callNumber : 0, false, how};
}

void shimFailFromCall(ShimService service, uint64_t callNumber, ShimFailure how) {
  failures[service] = InjectedFailure{callNumber ? callCounts[service] + callNumber : 0, true, how};
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD, LPDWORD threadId) {
  SyncObject *object = newSyncObject(true, true, false);
  object->start = start;
  object->parameter = parameter;
  ++liveThreads;
  if (pthread_create(&object->thread, nullptr, threadMain, object) != 0) {
    --liveThreads;
    {
      std::lock_guard<std::mutex> lock(syncObjectsMutex);
      syncObjects.erase(object);
    }
    pthread_cond_destroy(&object->changed);
    pthread_mutex_destroy(&object->mutex);
    delete object;
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return NULL;
  }
  ++openHandles;
  if (threadId) *threadId = (DWORD)(uintptr_t)object;
  return object;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
  ++openHandles;
  return newSyncObject(false, manualReset != 0, initialState != 0);
}

BOOL SetEvent(HANDLE event) {
  SyncObject *object = syncObjectOfHandle(event);
  if (object == nullptr || object->isThread) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  signal(object);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  SyncObject *object = syncObjectOfHandle(handle);
  if (object == nullptr || milliseconds != INFINITE) {
    lastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  pthread_mutex_lock(&object->mutex);
  while (!object->signalled) pthread_cond_wait(&object->changed, &object->mutex);
  if (!object->manualReset) object->signalled = false;
  pthread_mutex_unlock(&object->mutex);
  return WAIT_OBJECT_0;
}

void Sleep(DWORD milliseconds) {
  struct timespec pause = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

BOOL SwitchToThread(void) { return sched_yield() == 0; }

BOOL GetModuleHandleExA(DWORD, LPCSTR, HMODULE *module) {
  ++moduleReferences;
  *module = (HMODULE)(void *)&moduleTag;
  return TRUE;
}

BOOL FreeLibrary(HMODULE module) {
  if (module != (HMODULE)(void *)&moduleTag) return FALSE;
  --moduleReferences;
  return TRUE;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD) {
  FreeLibrary(module);
  threadEnded(currentThreadObject);
  pthread_exit(nullptr);
}

HANDLE GetCurrentProcess(void) { return (HANDLE)(LONG_PTR)-1; }

BOOL GetProcessAffinityMask(HANDLE, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
  int count = processorCountOverride.load();
  if (count == 0) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return FALSE;
    count = CPU_COUNT(&set);
  }
  if (count > 32) count = 32;
  DWORD_PTR mask = count == 32 ? ~(DWORD_PTR)0 : (((DWORD_PTR)1 << count) - 1);
  *processMask = mask;
  *systemMask = mask;
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = count > 0 ? (DWORD)count : 1;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *counter) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  counter->QuadPart = (LONGLONG)now.tv_sec * 1000000000 + now.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  frequency->QuadPart = 1000000000;
  return TRUE;
}

int shimLiveThreadCount(void) { return liveThreads.load(); }
int shimModuleReferenceCount(void) { return moduleReferences.load(); }
void shimSetProcessorCount(int count) { processorCountOverride.store(count); }

int shimOpenHandleCount(void) { return openHandles; }
long shimLiveLocalBlocks(void) { return liveBlocks; }
long shimBadCloseCount(void) { return badCloses; }

void shimFixTickCount(uint32_t value) {
  ticksFixed = true;
  fixedTicks = value;
}

void shimUseRealTicks(void) { ticksFixed = false; }

} // extern "C"
