#include "workers/worker_threads.h"

#include <emmintrin.h>

#include <atomic>

#include "host/float_state.h"

namespace {

/* Open readers and writers, and live workers, of the process: the only
 * counts the module keeps outside its handle records. */
std::atomic<int32_t> liveThreadUsers(0);
std::atomic<int32_t> liveWorkers(0);

/* The processors of the process as the last open found them. Asking the
 * system is a round trip to the Wine server, too slow for a worker that
 * looks at the budget between two segments, and the mask of a process
 * seldom changes while a file is open. */
std::atomic<int32_t> processorsAtLastOpen(1);

/* The budget's listeners, and a flag that guards the list: it is taken
 * only to add or remove a listener and at an open that overcommits the
 * budget, for a few instructions, so a thread that finds it taken yields
 * rather than sleep on a lock that would need setting up. */
BudgetListener *budgetListeners = nullptr;
std::atomic<bool> budgetListenersTaken(false);

void takeBudgetListeners() {
  while (budgetListenersTaken.exchange(true)) SwitchToThread();
}

void releaseBudgetListeners() { budgetListenersTaken.store(false); }

DWORD WINAPI workerEntry(void *context) {
  WorkerThread *worker = static_cast<WorkerThread *>(context);
  /* A new thread starts in the system's state for new threads, not the
   * module's; there is no caller's state to give back. */
  enterModuleFloatState();
  HMODULE module = worker->pinnedModule;
  worker->body(worker->argument);
  /* Lets go of the module and ends in one step, so none of its code runs
   * after the release. */
  FreeLibraryAndExitThread(module, 0);
  return 0;
}

} // namespace

int32_t processorsOfProcess() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) || processMask == 0)
    return 1;
  int32_t count = 0;
  for (; processMask != 0; processMask &= processMask - 1) ++count;
  return count;
}

void threadUserOpened() {
  processorsAtLastOpen.store(processorsOfProcess());
  liveThreadUsers.fetch_add(1);
  if (!workerProcessorsOvercommitted()) return;
  /* Idle workers sleep until woken: these must see that they are one too
   * many. */
  takeBudgetListeners();
  for (BudgetListener *listener = budgetListeners; listener != nullptr; listener = listener->next) {
    EnterCriticalSection(listener->lock);
    WakeAllConditionVariable(listener->wake);
    LeaveCriticalSection(listener->lock);
  }
  releaseBudgetListeners();
}

void listenToBudget(BudgetListener *listener) {
  takeBudgetListeners();
  listener->next = budgetListeners;
  budgetListeners = listener;
  releaseBudgetListeners();
}

void stopListeningToBudget(BudgetListener *listener) {
  takeBudgetListeners();
  for (BudgetListener **link = &budgetListeners; *link != nullptr; link = &(*link)->next) {
    if (*link == listener) {
      *link = listener->next;
      break;
    }
  }
  releaseBudgetListeners();
}

void threadUserClosed() { liveThreadUsers.fetch_sub(1); }

bool claimWorkerProcessor() {
  int32_t processors = processorsAtLastOpen.load();
  int32_t workers = liveWorkers.load();
  for (;;) {
    if (liveThreadUsers.load() + workers + 1 > processors) return false;
    if (liveWorkers.compare_exchange_weak(workers, workers + 1)) return true;
  }
}

bool workerProcessorSpare() {
  return liveThreadUsers.load() + liveWorkers.load() + 1 <= processorsAtLastOpen.load();
}

void releaseWorkerProcessor() { liveWorkers.fetch_sub(1); }

bool workerProcessorsOvercommitted() {
  return liveThreadUsers.load() + liveWorkers.load() > processorsAtLastOpen.load();
}

int32_t liveWorkerCount() { return liveWorkers.load(); }

bool startWorker(WorkerThread *worker, void (*body)(void *argument), void *argument) {
  return startWorkerAtPriority(worker, body, argument, GetThreadPriority(GetCurrentThread()));
}

bool startWorkerAtPriority(WorkerThread *worker, void (*body)(void *argument), void *argument,
                           int priority) {
  worker->thread = nullptr;
  worker->pinnedModule = nullptr;
  worker->body = body;
  worker->argument = argument;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&workerEntry), &worker->pinnedModule))
    return false;
  /* Started suspended so that it never runs a moment at another priority
   * than the one asked for. */
  worker->thread = CreateThread(nullptr, 0, workerEntry, worker, CREATE_SUSPENDED, nullptr);
  if (worker->thread == nullptr) {
    FreeLibrary(worker->pinnedModule);
    worker->pinnedModule = nullptr;
    return false;
  }
  if (priority != THREAD_PRIORITY_ERROR_RETURN) SetThreadPriority(worker->thread, priority);
  ResumeThread(worker->thread);
  return true;
}

void joinWorker(WorkerThread *worker) {
  if (worker->thread == nullptr) return;
  WaitForSingleObject(worker->thread, INFINITE);
  CloseHandle(worker->thread);
  worker->thread = nullptr;
  worker->pinnedModule = nullptr;
}

void pauseProcessor() { _mm_pause(); }

void cancelWorkerIo(WorkerThread *worker) {
  if (worker->thread != nullptr) CancelSynchronousIo(worker->thread);
}
