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
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

/* The module's workers call the file and thread services from their own
 * threads: one lock guards the handle tables, the thread and event states
 * and the counts. */
std::recursive_mutex shimLock;

/* One open file. A slot is reused only after every other slot was used, so a
 * stale handle rarely names a live file and a double close shows up. */
struct FileSlot {
  // Handle lookup and the sharing checks skip a slot unless this is set. CloseHandle clears
  // nothing else, so the other fields of a free slot are stale.
  bool used;
  int fd;
  // Device and inode identify the file itself, so two opens clash even when they name it by
  // different paths or links.
  dev_t device;
  ino_t inode;
  DWORD access;
  DWORD shareMode;
};

// Bounds the files open at once: when all slots are taken, CreateFileA fails with
// ERROR_NOT_ENOUGH_MEMORY.
enum { slotCount = 1024 };
FileSlot slots[slotCount];
// Where the next search begins: one past the slot handed out last, wrapping at slotCount.
int nextSlot = 0;
// Files, threads and events share this one count.
int openHandles = 0;
long liveBlocks = 0;
long badCloses = 0;
// One value per thread, as on Windows, so it needs no lock.
thread_local DWORD lastError = 0;
bool ticksFixed = false;
uint32_t fixedTicks = 0;

struct InjectedFailure {
  // Counted on the scale of callCounts, not from the moment of arming: with 5 calls already made,
  // a request to fail the 2nd next call is stored as 7.
  uint64_t callNumber; /* 0: none */
  bool fromThereOn;
  ShimFailure how;
};
uint64_t callCounts[shimServiceCount];
InjectedFailure failures[shimServiceCount];

/* Counts the call and tells whether it is to fail, and how. */
bool callFails(ShimService service, ShimFailure *how) {
  // Runs under shimLock. The count rises even with no failure armed, and the first call is number
  // 1, which leaves 0 free to mean none. On a miss how is not written, so callers initialise it.
  uint64_t number = ++callCounts[service];
  const InjectedFailure &failure = failures[service];
  if (failure.callNumber == 0) return false;
  // With callNumber 3, the single form hits call 3 alone, while fromThereOn hits 3, 4, 5 and
  // onwards.
  bool hit = failure.fromThereOn ? number >= failure.callNumber : number == failure.callNumber;
  if (hit) *how = failure.how;
  return hit;
}

// Slot 0 becomes handle 4 and slot 1023 becomes 4096. Adding 1 keeps the first slot from looking
// like a null handle.
HANDLE handleOfSlot(int slot) { return (HANDLE)(uintptr_t)((slot + 1) * 4); }

FileSlot *slotOfHandle(HANDLE handle) {
  uintptr_t value = (uintptr_t)handle;
  // Undoes handleOfSlot: 8 gives slot 1. The remainder test also rejects INVALID_HANDLE_VALUE and
  // the pseudo-handles -1 and -2, none of which is a multiple of 4.
  if (value == 0 || value % 4 != 0) return nullptr;
  uintptr_t slot = value / 4 - 1;
  // The range test must come before the array access, since the value may be any pointer, such as
  // the address of a closed event.
  if (slot >= (uintptr_t)slotCount || !slots[slot].used) return nullptr;
  return &slots[slot];
}

/* Would an open with access/shareMode clash with the handles open on the
 * same file, by the Windows sharing rules? */
bool sharingClash(dev_t device, ino_t inode, DWORD access, DWORD shareMode) {
  for (const FileSlot &slot : slots) {
    if (!slot.used || slot.device != device || slot.inode != inode) continue;
    // First direction: what the new open wants must be allowed by each handle already open. A
    // write open fails here against a reader that shared only FILE_SHARE_READ.
    if ((access & GENERIC_READ) && !(slot.shareMode & FILE_SHARE_READ)) return true;
    if ((access & GENERIC_WRITE) && !(slot.shareMode & FILE_SHARE_WRITE)) return true;
    // Second direction: what existing handles already do must be allowed by the new open. An open
    // with shareMode 0 therefore fails while a reader or writer is active.
    if ((slot.access & GENERIC_READ) && !(shareMode & FILE_SHARE_READ)) return true;
    if ((slot.access & GENERIC_WRITE) && !(shareMode & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

int takeFreeSlot() {
  // With nextSlot at 1023 the search tries 1023, then 0, 1 and so on, visiting each slot once.
  for (int tried = 0; tried < slotCount; ++tried) {
    int slot = (nextSlot + tried) % slotCount;
    if (!slots[slot].used) {
      // The slot is not marked used here. The caller fills it under the same hold of shimLock once
      // the open has worked; a failed open merely skips a number.
      nextSlot = (slot + 1) % slotCount;
      return slot;
    }
  }
  return -1;
}

/* A thread of CreateThread or an event of CreateEventA; its address is the
 * handle. A thread is signalled once it has ended; an event once set (an
 * auto-reset event lets one wait through and clears again). A thread waited
 * for is joined, so that it has let go of everything when the wait returns;
 * one whose handle is closed while it runs is detached and runs on, as a
 * Windows thread outlives its handle. Its record is freed by whichever comes
 * last, the end of the thread or CloseHandle. */
struct SyncObject {
  bool isThread;
  bool manualReset; /* events only */
  bool signalled;   /* under shimLock */
  bool handleOpen;  /* under shimLock: not yet closed */
  bool running;     /* threads only, under shimLock: not yet ended */
  bool joined;      /* threads only, under shimLock: joined or detached */
  // Set by pthread_create while CreateThread holds shimLock, so others that take the lock find it
  // filled in.
  pthread_t thread;
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
};

// A handle is valid exactly while its address is in this set, so a stale one can be recognised
// without touching freed memory.
std::set<SyncObject *> openSyncObjects;  /* under shimLock */
// The _any variant is needed because std::condition_variable works only with std::mutex, not a
// recursive one. All objects share it, so each waiter rechecks its own object after a wake-up.
std::condition_variable_any syncChanged; /* with shimLock: an object was signalled */
// Atomic, so the test controls can read it without shimLock.
std::atomic<int> runningThreads(0);
std::atomic<long> startedThreads(0); /* threads whose start routine began */
std::atomic<long> moduleReferences(0);
std::atomic<int> processorCountOverride(0);
// File offset at which ReadFile starts to fail; negative means no damage.
std::atomic<int64_t> readsFailFrom(-1);
/* Whether such a read delivers nothing at all rather than the bytes
 * before the damage. */
std::atomic<bool> readsFailWhole(false);
// Set in threads that CreateThread started and null elsewhere. It lets FreeLibraryAndExitThread
// find the record of its own thread.
thread_local SyncObject *currentThread = nullptr;

/* The thread or event behind object, or null; under shimLock. */
SyncObject *syncObjectOfHandle(HANDLE object) {
  // Searches by address alone and does not dereference object, which may be a file handle or
  // already freed.
  auto found = openSyncObjects.find(static_cast<SyncObject *>(object));
  return found == openSyncObjects.end() ? nullptr : *found;
}

/* A new open handle; under shimLock. */
SyncObject *newSyncObject(bool isThread, bool manualReset, bool signalled) {
  // The fourth and fifth values are handleOpen and running: a thread counts as running from its
  // creation, an event never does.
  SyncObject *object = new SyncObject{isThread, manualReset, signalled, true,   isThread,
                                      false,    pthread_t(), nullptr,   nullptr};
  openSyncObjects.insert(object);
  ++openHandles;
  return object;
}

/* The running count drops first, so that whoever sees the thread signalled
 * also sees it counted out. */
void threadEnded(SyncObject *thread) {
  runningThreads.fetch_sub(1);
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  thread->running = false;
  thread->signalled = true;
  syncChanged.notify_all();
  // If the handle was closed earlier, closeSyncObject saw running set and left the record to be
  // freed here. Otherwise the handle still owns it.
  if (!thread->handleOpen) delete thread;
}

void *runShimThread(void *argument) {
  SyncObject *thread = static_cast<SyncObject *>(argument);
  currentThread = thread;
  startedThreads.fetch_add(1);
  // The start routine's result is dropped. A routine that leaves through FreeLibraryAndExitThread
  // does not return here, so threadEnded still runs just once for the thread.
  thread->start(thread->parameter);
  threadEnded(thread);
  return nullptr;
}

/* Closes a thread or event handle; false if object is neither. Under
 * shimLock. */
bool closeSyncObject(HANDLE object) {
  SyncObject *sync = syncObjectOfHandle(object);
  if (sync == nullptr) return false;
  // Leaving the set first makes a second close of the same handle fail the lookup, and CloseHandle
  // then counts it as a bad close.
  openSyncObjects.erase(sync);
  sync->handleOpen = false;
  --openHandles;
  if (sync->isThread && !sync->joined) {
    /* An ended thread is past its last use of the lock: joined at once. */
    sync->joined = true;
    // A running thread must not be joined here: it needs shimLock to finish in threadEnded, and
    // the caller holds that lock, so both would wait forever.
    if (sync->running) {
      pthread_detach(sync->thread);
    } else {
      pthread_join(sync->thread, nullptr);
    }
  }
  // Events are never running and go at once; a thread still running has its record freed by
  // threadEnded.
  if (!sync->running) delete sync;
  return true;
}

/* Processors of the process: the test's override, else this process's
 * affinity, at most 32 as for a 32-bit Windows process. */
int shimProcessorCount() {
  int count = processorCountOverride.load();
  if (count == 0) {
    cpu_set_t set;
    // If the affinity cannot be read, one processor is assumed.
    count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  // The limits apply to an override too: -3 gives 1 and 40 gives 32.
  if (count < 1) count = 1;
  if (count > 32) count = 32;
  return count;
}

/* The module handle of the program itself. */
HMODULE const programModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10000));

} // namespace

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD, LPDWORD threadId) {
  // Held until the handle is returned, so a thread that finishes immediately blocks in threadEnded
  // until its record is complete.
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  SyncObject *thread = newSyncObject(true, true, false);
  // The new thread reads start and parameter without the lock, so both must be set before
  // pthread_create.
  thread->start = start;
  thread->parameter = parameter;
  // Counted before the thread exists, since a short-lived one could otherwise drop the count below
  // zero.
  runningThreads.fetch_add(1);
  if (pthread_create(&thread->thread, nullptr, runShimThread, thread) != 0) {
    runningThreads.fetch_sub(1);
    // No thread exists, so closeSyncObject must neither join nor detach. With these two flags it
    // only removes the handle, corrects the count and frees the record.
    thread->running = false;
    thread->joined = true;
    closeSyncObject(thread);
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (threadId) *threadId = (DWORD)(uintptr_t)thread;
  return thread;
}

BOOL CancelSynchronousIo(HANDLE) {
  lastError = ERROR_NOT_FOUND;
  return FALSE;
}

// The result stands for the previous suspend count, where 1 tells the caller that a suspended
// thread now runs.
DWORD ResumeThread(HANDLE) { return 1; }

/* A pseudo-handle, as on Windows: never closed, never counted. */
HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

int GetThreadPriority(HANDLE) { return THREAD_PRIORITY_NORMAL; }

BOOL SetThreadPriority(HANDLE, int) { return TRUE; }

// The name is ignored: each call makes a separate event.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  return newSyncObject(false, manualReset != 0, initialState != 0);
}

BOOL SetEvent(HANDLE event) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  SyncObject *object = syncObjectOfHandle(event);
  // A thread may become signalled only by ending, so its handle is refused.
  if (object == nullptr || object->isThread) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  object->signalled = true;
  // Woken waiters go on only after this lock is released. For an auto-reset event the first to
  // retake it clears the signal and the others wait again.
  syncChanged.notify_all();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::unique_lock<std::recursive_mutex> hold(shimLock);
  SyncObject *object = syncObjectOfHandle(handle);
  // A finite timeout other than 0 is refused as a failure rather than rounded or waited out.
  if (object == nullptr || (milliseconds != INFINITE && milliseconds != 0)) {
    lastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  // A poll that finds the object signalled falls through, so it consumes an auto-reset event just
  // as a full wait does.
  if (milliseconds == 0 && !object->signalled) return WAIT_TIMEOUT;
  // Waiting releases one level of the recursive lock, so no caller may already hold shimLock, or
  // the signalling thread could never get in.
  syncChanged.wait(hold, [object] { return object->signalled; });
  if (!object->isThread) {
    if (!object->manualReset) object->signalled = false;
    return WAIT_OBJECT_0;
  }
  if (!object->joined) {
    // Claimed before unlocking so that no later wait or CloseHandle joins the same thread again.
    // The id is copied because CloseHandle may free the record once the lock is gone.
    object->joined = true;
    pthread_t id = object->thread;
    hold.unlock();
    pthread_join(id, nullptr);
  }
  return WAIT_OBJECT_0;
}

void Sleep(DWORD milliseconds) {
  // 1500 ms becomes 1 second and 500000000 nanoseconds.
  struct timespec pause = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

BOOL SwitchToThread(void) { return sched_yield() == 0; }

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL GetProcessAffinityMask(HANDLE, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
  int count = shimProcessorCount();
  // Four processors give 15, binary 1111. The case of 32 stands apart because shifting by 32 is
  // undefined where DWORD_PTR has 32 bits.
  DWORD_PTR mask = count == 32 ? (DWORD_PTR)0xFFFFFFFFu : (((DWORD_PTR)1 << count) - 1);
  *processMask = mask;
  *systemMask = mask;
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) { info->dwNumberOfProcessors = (DWORD)shimProcessorCount(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER *counter) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Counts nanoseconds, which must stay in step with the 1000000000 per second that
  // QueryPerformanceFrequency reports.
  counter->QuadPart = (LONGLONG)now.tv_sec * 1000000000 + now.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  frequency->QuadPart = 1000000000;
  return TRUE;
}

BOOL GetModuleHandleExA(DWORD, LPCSTR, HMODULE *module) {
  moduleReferences.fetch_add(1);
  *module = programModule;
  return TRUE;
}

BOOL FreeLibrary(HMODULE module) {
  // A foreign handle leaves the reference count alone.
  if (module != programModule) return FALSE;
  moduleReferences.fetch_sub(1);
  return TRUE;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
  // The reference goes back before the thread is signalled, so whoever waits for the thread finds
  // the module count already lowered.
  FreeLibrary(module);
  if (currentThread != nullptr) threadEnded(currentThread);
  // Does not return, so runShimThread never reaches its own call of threadEnded.
  pthread_exit(reinterpret_cast<void *>(static_cast<uintptr_t>(exitCode)));
}

void InitializeCriticalSection(CRITICAL_SECTION *section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The same thread may enter a critical section again while inside it; a default mutex could
  // deadlock there.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION *section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

void DeleteCriticalSection(CRITICAL_SECTION *section) { pthread_mutex_destroy(&section->mutex); }
void EnterCriticalSection(CRITICAL_SECTION *section) { pthread_mutex_lock(&section->mutex); }
void LeaveCriticalSection(CRITICAL_SECTION *section) { pthread_mutex_unlock(&section->mutex); }

void InitializeConditionVariable(CONDITION_VARIABLE *condition) {
  pthread_cond_init(&condition->condition, nullptr);
}

// The caller must hold section. It is released during the wait and held again on return, after a
// timeout too. Wake-ups can be spurious, so callers must recheck their condition in a loop.
BOOL SleepConditionVariableCS(CONDITION_VARIABLE *condition, CRITICAL_SECTION *section,
                              DWORD milliseconds) {
  if (milliseconds == INFINITE)
    return pthread_cond_wait(&condition->condition, &section->mutex) == 0;
  struct timespec until;
  // pthread_cond_timedwait takes an absolute time, and a condition initialised without attributes
  // measures it on CLOCK_REALTIME.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += milliseconds / 1000;
  until.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
  // Nanoseconds must stay below one second or the wait is rejected. At 0.7 s past the second,
  // adding 500 ms gives 1200000000, which becomes 1 s and 200000000 ns.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  if (pthread_cond_timedwait(&condition->condition, &section->mutex, &until) == 0) return TRUE;
  lastError = ERROR_TIMEOUT;
  return FALSE;
}

void WakeAllConditionVariable(CONDITION_VARIABLE *condition) {
  pthread_cond_broadcast(&condition->condition);
}

void WakeConditionVariable(CONDITION_VARIABLE *condition) {
  pthread_cond_signal(&condition->condition);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD, HANDLE) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  ShimFailure how = shimFailOutright;
  // Comes before the argument checks, so calls with a bad name count as well. The kind of failure
  // is not looked at: an open always fails outright.
  if (callFails(shimCreateFile, &how)) {
    lastError = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  if (fileName == nullptr || fileName[0] == 0) {
    lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  struct stat before;
  // The sharing check has to precede open, because O_TRUNC would already have emptied a file that
  // another handle protects. A missing file is no error yet; the disposition decides.
  if (stat(fileName, &before) == 0) {
    // POSIX would let a directory be opened for reading, so it is refused by hand.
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
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
    flags |= O_RDWR;
  else if (access & GENERIC_WRITE)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  switch (disposition) {
  case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
  case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
  case OPEN_ALWAYS: flags |= O_CREAT; break;
  case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
  case OPEN_EXISTING: break;
  default: lastError = ERROR_ACCESS_DENIED; return INVALID_HANDLE_VALUE;
  }
  // Taken before open, so that a full table neither creates nor truncates a file and leaves no
  // descriptor to close.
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
  // Read from the descriptor rather than reused from before, since the file may have been created
  // only now.
  fstat(fd, &after);
  slots[slot] = FileSlot{true, fd, after.st_dev, after.st_ino, access, shareMode};
  ++openHandles;
  lastError = 0;
  return handleOfSlot(slot);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
  if (bytesRead) *bytesRead = 0;
  /* The transfer itself runs outside the lock: a pipe may block. */
  std::unique_lock<std::recursive_mutex> hold(shimLock);
  FileSlot *slot = slotOfHandle(file);
  ShimFailure how = shimFailOutright;
  // Called before the handle is checked, so reads on bad handles are counted too.
  bool injected = callFails(shimReadFile, &how);
  if (slot == nullptr || !(slot->access & GENERIC_READ)) {
    lastError = slot ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // The copy stays steady once the lock is dropped, whatever happens to the table. The descriptor
  // itself is shared, so the handle must stay open until the read is over.
  FileSlot copy = *slot;
  slot = &copy;
  hold.unlock();
  if (injected && how == shimFailOutright) {
    lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  // A short transfer of 9 bytes asks for 4 and then reports success with that smaller count.
  DWORD wanted = injected ? bytesToRead / 2 : bytesToRead;
  DWORD total = 0;
  // OffsetHigh 1 with Offset 16 gives 4294967312. Without overlapped, the current position is
  // needed only to place the read against the damage.
  off_t at = overlapped ? (off_t)(((uint64_t)overlapped->OffsetHigh << 32) | overlapped->Offset)
                        : lseek(slot->fd, 0, SEEK_CUR);
  const int64_t damagedFrom = readsFailFrom.load();
  // With damage from 120, a read of 50 bytes at 100 would reach 150, so it is cut to 20 bytes, or
  // to 0 in whole-read mode. A read ending exactly at 120 is untouched.
  bool damaged = damagedFrom >= 0 && at + (int64_t)wanted > damagedFrom;
  if (damaged) wanted = at < damagedFrom && !readsFailWhole.load() ? (DWORD)(damagedFrom - at) : 0;
  // A pipe may deliver in pieces, so reading goes on until the request is met, the data ends or an
  // error occurs. An interrupted call is simply repeated.
  while (total < wanted) {
    ssize_t got = overlapped ? pread(slot->fd, (char *)buffer + total, wanted - total, at + total)
                             : read(slot->fd, (char *)buffer + total, wanted - total);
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
  // Reported only after the bytes before the damage were delivered and counted.
  if (damaged) {
    lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  // Only positioned reads fail at the end; a sequential read there succeeds with 0 bytes, which is
  // how its caller recognises the end.
  if (overlapped && total == 0 && bytesToRead > 0) {
    lastError = ERROR_HANDLE_EOF;
    return FALSE;
  }
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED) {
  if (bytesWritten) *bytesWritten = 0;
  std::unique_lock<std::recursive_mutex> hold(shimLock);
  FileSlot *slot = slotOfHandle(file);
  ShimFailure how = shimFailOutright;
  bool injected = callFails(shimWriteFile, &how);
  if (slot == nullptr || !(slot->access & GENERIC_WRITE)) {
    lastError = slot ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  FileSlot copy = *slot;
  slot = &copy;
  hold.unlock();
  if (injected && how == shimFailOutright) {
    lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  DWORD wanted = injected ? bytesToWrite / 2 : bytesToWrite;
  DWORD total = 0;
  while (total < wanted) {
    ssize_t put = write(slot->fd, (const char *)buffer + total, wanted - total);
    if (put < 0 && errno == EINTR) continue;
    // Zero counts as failure as well, since a write that makes no progress would keep this loop
    // going forever. The bytes already written are still reported.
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
  // Held to the end, because the position is read, moved and restored in several steps.
  std::lock_guard<std::recursive_mutex> hold(shimLock);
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
  // With a high part, distance is the unsigned low half: high 0 and distance -1 mean 4294967295.
  // Without one, -1 means one byte back.
  int64_t offset = distanceHigh
                       ? (int64_t)(((uint64_t)(uint32_t)*distanceHigh << 32) | (uint32_t)distance)
                       : (int64_t)distance;
  int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
               : moveMethod == FILE_CURRENT ? SEEK_CUR
                                            : SEEK_END;
  if (moveMethod > FILE_END) {
    lastError = ERROR_ACCESS_DENIED;
    return INVALID_SET_FILE_POINTER;
  }
  off_t current = lseek(slot->fd, 0, SEEK_CUR);
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? current : lseek(slot->fd, 0, SEEK_END);
  // Finding the end moved the position. It is put back so that a refused negative seek leaves the
  // file where it was.
  lseek(slot->fd, current, SEEK_SET);
  if (base + offset < 0) {
    lastError = ERROR_NEGATIVE_SEEK;
    return INVALID_SET_FILE_POINTER;
  }
  // In a 10-byte file, FILE_END with distance -4 lands on 6.
  off_t position = lseek(slot->fd, base + offset, SEEK_SET);
  if (distanceHigh) *distanceHigh = (LONG)((uint64_t)position >> 32);
  // The low half of a valid position can equal INVALID_SET_FILE_POINTER, so callers tell the two
  // apart by this cleared error.
  lastError = NO_ERROR;
  return (DWORD)(uint64_t)position;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  FileSlot *slot = slotOfHandle(file);
  ShimFailure how = shimFailOutright;
  struct stat status;
  // callFails stands first so that the call is counted even when the handle is bad.
  if (callFails(shimGetFileSize, &how) || slot == nullptr || fstat(slot->fd, &status) != 0) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  size->QuadPart = status.st_size;
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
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
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  // Threads and events are tried first, by address; what is not in their set is then read as a
  // file handle.
  if (closeSyncObject(object)) return TRUE;
  FileSlot *slot = slotOfHandle(object);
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
  std::lock_guard<std::recursive_mutex> hold(shimLock);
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
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  ShimFailure how = shimFailOutright;
  if (callFails(shimLocalAlloc, &how)) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // malloc(0) may return null, which a caller would take for failure, so at least one byte is
  // requested.
  void *block = malloc(bytes ? bytes : 1);
  if (block == nullptr) return nullptr;
  /* Memory that was not asked to be zeroed is not: a caller that relies on
   * zeroes it did not ask for reads this pattern. */
  memset(block, (flags & LMEM_ZEROINIT) ? 0 : 0xBE, bytes);
  ++liveBlocks;
  return block;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  // Freeing null is allowed and must not lower the block count.
  if (memory == nullptr) return nullptr;
  free(memory);
  --liveBlocks;
  return nullptr;
}

DWORD GetTickCount(void) {
  if (ticksFixed) return fixedTicks;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Cut to 32 bits, so the count wraps to 0 after about 49.7 days, as on Windows.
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
  // vsnprintf returns the length the full text would have had. For a 2000-character result the
  // function reports the 1023 actually stored.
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
  // Length 4 with "abcdef" stores "abc" and the terminator; length 1 stores only the terminator.
  for (; i < length - 1 && source[i] != 0; ++i) destination[i] = source[i];
  destination[i] = 0;
  return destination;
}

/* Test-side controls. */

void shimResetCalls(void) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  // The fixed tick count, the processor override and the handle, block and thread counts are not
  // touched.
  for (int service = 0; service < shimServiceCount; ++service) {
    callCounts[service] = 0;
    failures[service] = InjectedFailure{0, false, shimFailOutright};
  }
  readsFailFrom.store(-1);
  readsFailWhole.store(false);
}

uint64_t shimCallCount(ShimService service) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  return callCounts[service];
}

void shimFailCall(ShimService service, uint64_t callNumber, ShimFailure how) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  // Turns the relative number into the absolute one callFails compares. The new entry replaces an
  // armed failure of either form for this service.
  failures[service] =
      InjectedFailure{callNumber ? callCounts[service] + callNumber : 0, false, how};
}

void shimFailFromCall(ShimService service, uint64_t callNumber, ShimFailure how) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  failures[service] = InjectedFailure{callNumber ? callCounts[service] + callNumber : 0, true, how};
}

int shimOpenHandleCount(void) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  return openHandles;
}

long shimLiveLocalBlocks(void) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  return liveBlocks;
}

long shimBadCloseCount(void) {
  std::lock_guard<std::recursive_mutex> hold(shimLock);
  return badCloses;
}

int shimRunningThreadCount(void) { return runningThreads.load(); }
long shimStartedThreadCount(void) { return startedThreads.load(); }
long shimModuleReferences(void) { return moduleReferences.load(); }
// Stored as given; the limits are applied when shimProcessorCount reads it.
void shimSetProcessorCount(int count) { processorCountOverride.store(count); }

void shimFailReadsFromOffset(int64_t offset) {
  // The mode is stored before the offset, because ReadFile loads the offset first: a read that
  // sees the newly armed offset then also sees its mode.
  readsFailWhole.store(false);
  readsFailFrom.store(offset);
}

void shimFailWholeReadsFromOffset(int64_t offset) {
  readsFailWhole.store(true);
  readsFailFrom.store(offset);
}

void shimFixTickCount(uint32_t value) {
  ticksFixed = true;
  fixedTicks = value;
}

void shimUseRealTicks(void) { ticksFixed = false; }

} // extern "C"
