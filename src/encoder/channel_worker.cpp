/*
 * The channel worker of an encoder (see channel_worker.h).
 *
 * Hand-off: the encoder posts a phase by raising jobsPosted; then both
 * threads take its jobs (channels, or packet blobs) one at a time from a
 * shared claim counter, and the encoder waits until every job is done.
 * Each side that waits for the other first spins for a short bounded
 * time, then announces under sleepLock that it sleeps, looks once more and
 * sleeps on its condition variable; the other side, once it has made its
 * change, wakes it only when it has announced itself, taking sleepLock
 * first so that the wake cannot fall between the sleeper's last look and
 * its sleep. Announcing and posting are both sequentially consistent, so
 * either the sleeper sees the change or the poster sees the sleeper: no
 * wake-up is lost.
 *
 * Neither thread ever waits for the other to be scheduled: a channel goes
 * to whichever thread asks first, so a worker that is late (napping, or
 * waiting for a processor on a busy machine) leaves the encoder to run
 * the phase alone, as without a worker.
 */
#include "encoder/channel_worker.h"

#include <xmmintrin.h>

#include "host/float_state.h"
#include "workers/worker_threads.h"

/* How a thread waits for the other: spinning answers within a fraction
 * of a microsecond but holds a processor; yielding hands the processor to
 * whoever else wants it between looks; sleeping on a condition variable
 * costs nothing while it lasts, and waking a sleeper costs the waker a
 * call to the system and the sleeper some tens of microseconds. */
struct WaitPlan {
  int32_t spinMicroseconds;
  int32_t yieldMicroseconds;
};

/* The worker waits for the next phase: the phases of one block follow each
 * other within microseconds, while the gap between two blocks (coupling
 * and residue coding, bitrate management, the next block's envelope
 * search, the host's own work) is long enough that spinning through it
 * would cost a processor's worth of time for nothing: it sleeps there. */
static const WaitPlan workerWait = {20, 0};
/* The encoder waits only for a job the worker has started, so for less
 * than one job unless the worker lost its processor. */
static const WaitPlan encoderWait = {50, 2000};
/* The encoder's thread and the worker. */
enum { workerThreads = 2 };
/* Pauses between two looks at the clock while spinning. */
enum { pausesPerClockLook = 32 };

/* Encoders attached in the process: the only state of the module that is
 * not in a handle record. */
static std::atomic<int32_t> liveEncoders;

int32_t liveEncoderCount() { return liveEncoders.load(); }


static int64_t ticksOfMicroseconds(int32_t microseconds) {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency)) return 0;
  return frequency.QuadPart * microseconds / 1000000;
}

static int64_t now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

/* Returns once done() holds, waiting by plan; in the last stage asleep on
 * wake with *asleep raised, so that the other side wakes it (see
 * wakeSleeper). */
template <typename Condition>
static void awaitCondition(Condition done, const WaitPlan &plan, ChannelWorker *worker,
                           std::atomic<int32_t> *asleep, CONDITION_VARIABLE *wake) {
  if (done()) return;
  const int64_t start = now();
  const int64_t spinEnd = start + ticksOfMicroseconds(plan.spinMicroseconds);
  while (now() < spinEnd) {
    for (int pause = 0; pause < pausesPerClockLook; ++pause) {
      if (done()) return;
      _mm_pause();
    }
  }
  const int64_t yieldEnd = spinEnd + ticksOfMicroseconds(plan.yieldMicroseconds);
  while (now() < yieldEnd) {
    if (done()) return;
    SwitchToThread();
  }
  EnterCriticalSection(&worker->sleepLock);
  asleep->store(1);
  while (!done()) SleepConditionVariableCS(wake, &worker->sleepLock, INFINITE);
  asleep->store(0);
  LeaveCriticalSection(&worker->sleepLock);
}

/* Wakes the other side if it sleeps (or is about to) on wake; called after
 * the change it waits for. */
static void wakeSleeper(ChannelWorker *worker, std::atomic<int32_t> *asleep, CONDITION_VARIABLE *wake) {
  if (!asleep->load()) return;
  EnterCriticalSection(&worker->sleepLock);
  LeaveCriticalSection(&worker->sleepLock);
  WakeConditionVariable(wake);
}

/* A claim word: the phase's number in the high 16 bits, its number of
 * jobs in the next 8 and the next job nobody has taken yet in the low 8 (a
 * phase has at most 255: one per channel, or one per packet blob). The
 * number and the count travel in the same word as the next job, so a
 * thread still busy with one phase can never take a job of the next one
 * against the old phase's count, or the other way round. */
enum { claimNextBits = 8, claimCountBits = 8, claimByteMask = 0xFF, claimPhaseMask = 0xFFFF };

static uint32_t firstClaimOf(int32_t phase, int count) {
  return (((uint32_t)phase & claimPhaseMask) << (claimCountBits + claimNextBits)) |
         ((uint32_t)count << claimNextBits);
}

/* Takes the next job of phase `phase` and tells the phase's job count; 0
 * when that phase has none left (or has been replaced by a later one). */
static int claimJob(ChannelWorker *worker, int32_t phase, int *index, int *count) {
  uint32_t claim = worker->claims.load();
  for (;;) {
    if ((claim >> (claimCountBits + claimNextBits)) != ((uint32_t)phase & claimPhaseMask)) return 0;
    const int next = (int)(claim & claimByteMask);
    const int jobs = (int)((claim >> claimNextBits) & claimByteMask);
    if (next >= jobs) return 0;
    if (worker->claims.compare_exchange_weak(claim, claim + 1)) {
      *index = next;
      *count = jobs;
      return 1;
    }
  }
}

/* Runs jobs of phase jobNumber until none is left to take; whichever
 * thread comes first takes the next one, so a worker that is late (asleep,
 * or waiting for a processor) costs the encoder nothing but its share.
 * thread: 0 on the encoder's thread, 1 on the worker. */
static void runClaimedJobs(ChannelWorker *worker, int32_t jobNumber, int thread) {
  int index = 0;
  int count = 0;
  while (claimJob(worker, jobNumber, &index, &count)) {
    /* The encoder writes the phase's job and argument before it publishes
     * the claim word, and the next phase's only once this job is counted. */
    worker->job(worker->jobArg, index, thread);
    if (worker->jobsDone.fetch_add(1) + 1 == count)
      wakeSleeper(worker, &worker->encoderAsleep, &worker->wakeEncoder);
  }
}

static DWORD WINAPI workerMain(void *context) {
  ChannelWorker *worker = (ChannelWorker *)context;
  /* The thread is the module's own: it computes in the module's
   * floating-point environment from start to end, whatever a new thread
   * starts with. */
  enterModuleFloatState();
  int32_t seen = 0;
  for (;;) {
    awaitCondition([&] { return worker->jobsPosted.load() != seen; }, workerWait, worker,
                   &worker->workerAsleep, &worker->wakeWorker);
    seen = worker->jobsPosted.load();
    if (worker->stopRequested.load()) break;
    runClaimedJobs(worker, seen, 1);
  }
  /* The thread held the module loaded (see workerThreadRuns); it lets go
   * and ends in one step, so none of its code runs after the release. */
  FreeLibraryAndExitThread(worker->module, 0);
  return 0;
}

/* Raises jobsPosted, waking the worker if it sleeps. */
static void postToWorker(ChannelWorker *worker) {
  worker->jobsPosted.store(worker->jobsPosted.load() + 1);
  wakeSleeper(worker, &worker->workerAsleep, &worker->wakeWorker);
}

/* 1 when the worker thread runs (started here if need be). */
static int workerThreadRuns(ChannelWorker *worker) {
  if (worker->thread != NULL) return 1;
  if (worker->threadFailed) return 0;
  /* The thread keeps the module loaded while it lives, so a host that
   * unloads the module with a save never closed does not pull the code
   * from under a worker. */
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          (LPCSTR)(void *)&workerMain, &worker->module))
    worker->module = NULL;
  if (worker->module == NULL) {
    worker->threadFailed = 1;
    return 0;
  }
  InitializeCriticalSection(&worker->sleepLock);
  InitializeConditionVariable(&worker->wakeWorker);
  InitializeConditionVariable(&worker->wakeEncoder);
  worker->thread = CreateThread(NULL, 0, workerMain, worker, 0, NULL);
  if (worker->thread != NULL) return 1;
  DeleteCriticalSection(&worker->sleepLock);
  FreeLibrary(worker->module);
  worker->module = NULL;
  worker->threadFailed = 1;
  return 0;
}

/* Whether this block may use the worker: only while the module's budget
 * of processors (workers/worker_threads.h, shared with the readers) has one
 * for it, so that every open reader and writer has a processor of its own
 * first, and a host that saves on every core at once runs as without
 * workers. */
static int workerMayRun(ChannelWorker *worker) {
  if (!worker->attached) return 0;
  if (!worker->budgeted) {
    if (worker->threadFailed || !claimWorkerProcessor()) return 0;
    worker->budgeted = 1;
  }
  if (workerProcessorsOvercommitted()) return 0;
  return workerThreadRuns(worker);
}

/* The runner libvorbis calls for each phase of each block's analysis. */
static void runAnalysisJobs(void *context, vorbis_analysis_job job, void *arg, int count) {
  ChannelWorker *worker = (ChannelWorker *)context;
  if (count < 2 || count > claimByteMask || !workerMayRun(worker)) {
    for (int index = 0; index < count; ++index) job(arg, index, 0);
    return;
  }
  const int32_t jobNumber = worker->jobsPosted.load() + 1;
  worker->job = job;
  worker->jobArg = arg;
  worker->jobsDone.store(0);
  worker->claims.store(firstClaimOf(jobNumber, count));
  postToWorker(worker);
  runClaimedJobs(worker, jobNumber, 0);
  awaitCondition([&] { return worker->jobsDone.load() == count; }, encoderWait, worker,
                 &worker->encoderAsleep, &worker->wakeEncoder);
}

int attachChannelWorker(ChannelWorker *worker, vorbis_dsp_state *dspState) {
  worker->processors = processorsOfProcess();
  if (worker->processors >= 2) {
    if (vorbis_analysis_set_job_runner(dspState, runAnalysisJobs, worker, workerThreads) != 0)
      return 1;
  }
  worker->attached = 1;
  liveEncoders.fetch_add(1);
  threadUserOpened();
  return 0;
}

void detachChannelWorker(ChannelWorker *worker) {
  if (worker->thread != NULL) {
    worker->stopRequested.store(1);
    postToWorker(worker);
    WaitForSingleObject(worker->thread, INFINITE);
    CloseHandle(worker->thread);
    DeleteCriticalSection(&worker->sleepLock);
    worker->thread = NULL;
    worker->module = NULL;
  }
  if (worker->attached) {
    worker->attached = 0;
    liveEncoders.fetch_sub(1);
    threadUserClosed();
  }
  if (worker->budgeted) {
    worker->budgeted = 0;
    releaseWorkerProcessor();
  }
}
