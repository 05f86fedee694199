/*
 * The module's own threads, in one place: how many processors the process
 * may use, one budget of them shared by every reader and writer, and the
 * start and end of a worker thread.
 *
 * Budget: each open reader or writer holds one processor for its host's
 * thread, and each worker one more. A worker starts only while all of them
 * together fit the processors of the process's affinity mask, so a host
 * that opens a file on every core runs them all on its own threads, and a
 * process that saves and opens at once shares one count.
 *
 * A worker thread keeps the module loaded from its start to its last
 * instruction (a host may unload the module with a file still open), runs
 * in the module's floating-point state from its first instruction, and
 * runs at the priority of the thread that started it.
 */
#ifndef OGGVORBIS_FLT_WORKER_THREADS_H
#define OGGVORBIS_FLT_WORKER_THREADS_H

#include <windows.h>
#include <stdint.h>

/* Processors in the process's affinity mask; at least 1. */
int32_t processorsOfProcess();

/* A reader or writer counts in from its open until its close. The open
 * also reads the process's affinity mask afresh: the budget counts the
 * processors the last open found. */
void threadUserOpened();
void threadUserClosed();

/* Takes one processor from the budget for a worker; false when the open
 * readers and writers and the live workers leave none. A true return is
 * given back with releaseWorkerProcessor. */
bool claimWorkerProcessor();

/* Whether claimWorkerProcessor would succeed now (another thread may
 * still take the processor first). */
bool workerProcessorSpare();
void releaseWorkerProcessor();

/* True while the workers of the process hold more processors than the
 * budget allows (readers or writers opened after they started): a worker
 * that sees it should end and leave its work to its host's thread. */
bool workerProcessorsOvercommitted();

/* What an owner of idle workers gives the budget so that they learn at
 * once when a reader or writer opened later leaves no room for them: each
 * such open wakes `wake` while holding `lock` (the lock the workers check
 * the budget under and sleep with), so a worker that sleeps on it until
 * there is work need not look at the budget by the clock. Owned by the
 * caller, who keeps it from listenToBudget to stopListeningToBudget. */
struct BudgetListener {
  CRITICAL_SECTION *lock;
  CONDITION_VARIABLE *wake;
  BudgetListener *next; /* the budget's list; the caller does not touch it */
};
void listenToBudget(BudgetListener *listener);
void stopListeningToBudget(BudgetListener *listener);

/* Live workers of the process (the readers' and the writers' that claimed
 * a processor). */
int32_t liveWorkerCount();

/* One worker thread. The record belongs to whoever starts the worker and
 * must outlive it (until joinWorker). */
struct WorkerThread {
  HANDLE thread;                /* null until started, and after joinWorker */
  HMODULE pinnedModule;         /* the module reference the thread lets go of as it ends */
  void (*body)(void *argument); /* what the thread runs */
  void *argument;               /* handed to body */
};

/* Starts body(argument) on a thread of its own, at the caller's priority,
 * in the module's floating-point state. False when the thread could not be
 * had; nothing is then left behind. Does not touch the budget. */
bool startWorker(WorkerThread *worker, void (*body)(void *argument), void *argument);

/* As startWorker, at the given priority (one GetThreadPriority gave, for
 * a worker started on behalf of another thread than the caller's, such as
 * the thread that opened a file). */
bool startWorkerAtPriority(WorkerThread *worker, void (*body)(void *argument), void *argument,
                           int priority);

/* Waits for a started worker's body to return and its thread to end, and
 * closes the thread handle. Safe on a worker never started. */
void joinWorker(WorkerThread *worker);

/* One pause instruction: a spinning thread's breath, which leaves the
 * processor's other thread the core for a moment. */
void pauseProcessor();

/* Cancels the read or other synchronous I/O the worker's thread is in, if
 * any (CancelSynchronousIo: the read then fails at once, where the system
 * can stop it). The caller must have told the worker to start no further
 * I/O, or the next one may run. Safe on a worker never started or ended. */
void cancelWorkerIo(WorkerThread *worker);

#endif
