/*
 * The channel worker of an encoder (see channel_worker.h).
 *
 * Hand-off: a job is posted by raising jobsPosted, finished by raising
 * jobsFinished. Each side that waits for the other first spins on the
 * counter for a bounded time, then announces that it sleeps and blocks on
 * its event; the other side sets the event only when the sleeper has
 * announced itself. Announcing and posting are both full barriers
 * (sequentially consistent exchanges), so either the sleeper sees the new
 * count or the poster sees the sleeper: no wake-up is lost. A wake-up that
 * arrives after the sleeper already saw the count leaves its event set;
 * the next wait then returns at once and checks the count again.
 *
 * The spin is what makes the worker pay: a kernel wait and wake under Wine
 * costs about as much as a channel's analysis of a short block. The worker
 * spins through the gap between two blocks of a running stream and falls
 * asleep when the host stops feeding; the encoder spins while the worker
 * finishes the channel it started at the same time.
 */
#include "encoder/channel_worker.h"

#include <xmmintrin.h>

#include "host/float_state.h"

/* How long a waiting thread spins before it sleeps, in microseconds. */
enum { workerSpinMicroseconds = 200, encoderSpinMicroseconds = 200 };
/* Pauses between two looks at the clock while spinning. */
enum { pausesPerClockLook = 32 };

/* Encoders attached in the process: the only state of the module that is
 * not in a handle record. */
static std::atomic<int32_t> liveEncoders;

int32_t liveEncoderCount() { return liveEncoders.load(); }

static int32_t processorsOfProcess() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
    int32_t count = 0;
    for (; processMask != 0; processMask &= processMask - 1) ++count;
    return count;
  }
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return (int32_t)system.dwNumberOfProcessors;
}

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

/* Returns once *counter equals wanted: spins for about spinMicroseconds,
 * then sleeps on wake with *asleep raised. */
static void awaitCount(const std::atomic<int32_t> *counter, int32_t wanted,
                       std::atomic<int32_t> *asleep, HANDLE wake, int32_t spinMicroseconds) {
  if (counter->load() == wanted) return;
  const int64_t spinEnd = now() + ticksOfMicroseconds(spinMicroseconds);
  do {
    for (int pause = 0; pause < pausesPerClockLook; ++pause) {
      if (counter->load() == wanted) return;
      _mm_pause();
    }
  } while (now() < spinEnd);
  asleep->store(1);
  while (counter->load() != wanted) WaitForSingleObject(wake, INFINITE);
  asleep->store(0);
}

/* Raises *counter to value and wakes the other side if it sleeps. */
static void publishCount(std::atomic<int32_t> *counter, int32_t value,
                         const std::atomic<int32_t> *asleep, HANDLE wake) {
  counter->store(value);
  if (asleep->load()) SetEvent(wake);
}

static DWORD WINAPI workerMain(void *context) {
  ChannelWorker *worker = (ChannelWorker *)context;
  /* The thread is the module's own: it computes in the module's
   * floating-point environment from start to end, whatever a new thread
   * starts with. */
  enterModuleFloatState();
  int32_t taken = 0;
  for (;;) {
    awaitCount(&worker->jobsPosted, taken + 1, &worker->workerAsleep, worker->wakeWorker,
               workerSpinMicroseconds);
    ++taken;
    if (worker->job == NULL) break;
    for (int channel = 1; channel < worker->jobChannels; channel += 2)
      worker->job(worker->jobArg, channel);
    publishCount(&worker->jobsFinished, taken, &worker->encoderAsleep, worker->wakeEncoder);
  }
  /* The thread held the module loaded (see workerThreadRuns); it lets go
   * and ends in one step, so none of its code runs after the release. */
  FreeLibraryAndExitThread(worker->module, 0);
  return 0;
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
  worker->wakeWorker = CreateEventA(NULL, FALSE, FALSE, NULL);
  worker->wakeEncoder = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (worker->module != NULL && worker->wakeWorker != NULL && worker->wakeEncoder != NULL)
    worker->thread = CreateThread(NULL, 0, workerMain, worker, 0, NULL);
  if (worker->thread != NULL) return 1;
  if (worker->module != NULL) FreeLibrary(worker->module);
  worker->module = NULL;
  if (worker->wakeWorker != NULL) CloseHandle(worker->wakeWorker);
  if (worker->wakeEncoder != NULL) CloseHandle(worker->wakeEncoder);
  worker->wakeWorker = NULL;
  worker->wakeEncoder = NULL;
  worker->threadFailed = 1;
  return 0;
}

/* Whether this block may use the worker: only while more processors than
 * live encoders remain, so that every encoder has a processor of its own
 * first, and a host that saves on every core at once runs as without
 * workers. */
static int workerMayRun(ChannelWorker *worker) {
  if (!worker->attached) return 0;
  if (liveEncoders.load() * 2 > worker->processors) return 0;
  return workerThreadRuns(worker);
}

/* The runner libvorbis calls for each phase of each block's analysis. */
static void runChannelJobs(void *context, vorbis_channel_job job, void *arg, int channels) {
  ChannelWorker *worker = (ChannelWorker *)context;
  if (channels < 2 || !workerMayRun(worker)) {
    for (int channel = 0; channel < channels; ++channel) job(arg, channel);
    return;
  }
  worker->job = job;
  worker->jobArg = arg;
  worker->jobChannels = channels;
  const int32_t ticket = worker->jobsPosted.load() + 1;
  publishCount(&worker->jobsPosted, ticket, &worker->workerAsleep, worker->wakeWorker);
  for (int channel = 0; channel < channels; channel += 2) job(arg, channel);
  awaitCount(&worker->jobsFinished, ticket, &worker->encoderAsleep, worker->wakeEncoder,
             encoderSpinMicroseconds);
}

int attachChannelWorker(ChannelWorker *worker, vorbis_dsp_state *dspState, int32_t channels) {
  worker->processors = processorsOfProcess();
  if (channels >= 2 && worker->processors >= 2) {
    if (vorbis_analysis_set_channel_runner(dspState, runChannelJobs, worker) != 0) return 1;
  }
  worker->attached = 1;
  liveEncoders.fetch_add(1);
  return 0;
}

void detachChannelWorker(ChannelWorker *worker) {
  if (worker->thread != NULL) {
    worker->job = NULL;
    publishCount(&worker->jobsPosted, worker->jobsPosted.load() + 1, &worker->workerAsleep,
                 worker->wakeWorker);
    WaitForSingleObject(worker->thread, INFINITE);
    CloseHandle(worker->thread);
    CloseHandle(worker->wakeWorker);
    CloseHandle(worker->wakeEncoder);
    worker->thread = NULL;
    worker->module = NULL;
    worker->wakeWorker = NULL;
    worker->wakeEncoder = NULL;
  }
  if (worker->attached) {
    worker->attached = 0;
    liveEncoders.fetch_sub(1);
  }
}
