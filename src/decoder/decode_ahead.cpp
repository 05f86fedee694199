#include "decoder/decode_ahead.h"

#include <windows.h>
#include <emmintrin.h>

#include <atomic>

#include "decoder/decode_pipeline.h"
#include "decoder/ogg_reader.h"
#include "host/float_state.h"

namespace {

/* Steps the queue holds (1 MiB): up to 1.5 s of audio at 44.1 kHz, about
 * 3 ms of decoding, so that a side the scheduler keeps waiting for a while
 * does not stall the other. */
enum { queueSteps = 64 };

/* A waiting side is woken only once the other has got this far ahead, so a
 * thread that sleeps is woken once for many steps, not once for each. */
enum { wakeHostAtSteps = 16, wakeWorkerAtFreeSteps = 32 };

/* Pause instructions a waiting side spins through before it sleeps in the
 * kernel: 5 to 30 microseconds by processor, less than one decode step, so
 * a wait for a step about to be ready costs no system call, and a longer
 * one keeps no core busy. */
enum { spinPauses = 200 };

struct QueuedStep {
  int32_t bytes;                          /* bytes of samples; 0: the library ended or failed */
  int32_t link;                           /* the library's current link once the step was decoded */
  float samples[decodeBufferFloats];      /* interleaved, scaled */
};

} // namespace

/* Allocated zero-filled by startDecodeAhead, freed by stopDecodeAhead. The
 * worker fills steps at `tail`, the host reads and releases them at `head`;
 * `filled` steps lie in between. */
struct DecodeAhead {
  OggReader *reader;              /* the reader it decodes for; only the worker decodes */
  int32_t processors;             /* processors of the process at the start */
  HANDLE thread;                  /* the worker */
  HMODULE pinnedModule;           /* keeps the module loaded while the worker runs */
  CRITICAL_SECTION queueLock;     /* guards the fields below and the wake-ups */
  CONDITION_VARIABLE stepReady;   /* the host sleeps on it */
  CONDITION_VARIABLE roomFree;    /* the worker sleeps on it */
  CRITICAL_SECTION decoderLock;   /* held while the worker decodes, and by holdDecoder */
  std::atomic<int32_t> filled;    /* steps decoded and not yet released */
  std::atomic<bool> pausedAtEnd;  /* the last step queued ends: nothing more until asked */
  std::atomic<bool> stopAsked;    /* the reader is closing */
  std::atomic<bool> retired;      /* the worker gave its processor back and ended */
  bool hostSleeping;              /* under queueLock */
  bool workerSleeping;            /* under queueLock */
  int32_t head;                   /* the host's side only */
  int32_t tail;                   /* the worker's side only */
  QueuedStep steps[queueSteps];
};

namespace {

/* Live readers and their workers in the process. */
std::atomic<int32_t> liveReaders(0);
std::atomic<int32_t> liveWorkers(0);

int32_t processorsOfProcess() {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  int32_t count = 0;
  for (; processMask != 0; processMask &= processMask - 1) ++count;
  return count;
}

/* Takes one worker from the processors' budget: the live readers, their
 * workers and this new one must fit the processors. */
bool claimWorker(int32_t processors) {
  int32_t workers = liveWorkers.load();
  for (;;) {
    if (liveReaders.load() + workers + 1 > processors) return false;
    if (liveWorkers.compare_exchange_weak(workers, workers + 1)) return true;
  }
}

/* Spins a while for ready() to hold; true if it did. */
template <typename Condition> bool spinFor(Condition ready) {
  for (int i = 0; i < spinPauses; ++i) {
    if (ready()) return true;
    _mm_pause();
  }
  return ready();
}

bool workerMayDecode(const DecodeAhead *ahead) {
  return ahead->stopAsked.load(std::memory_order_acquire) ||
         (!ahead->pausedAtEnd.load(std::memory_order_acquire) &&
          ahead->filled.load(std::memory_order_acquire) < queueSteps);
}

/* Waits for a free step (or a resumption after an ending step); false once
 * the reader is closing. */
bool waitForRoom(DecodeAhead *ahead) {
  if (!spinFor([ahead] { return workerMayDecode(ahead); })) {
    EnterCriticalSection(&ahead->queueLock);
    while (!workerMayDecode(ahead)) {
      ahead->workerSleeping = true;
      SleepConditionVariableCS(&ahead->roomFree, &ahead->queueLock, INFINITE);
      ahead->workerSleeping = false;
    }
    LeaveCriticalSection(&ahead->queueLock);
  }
  return !ahead->stopAsked.load(std::memory_order_acquire);
}

/* Readers opened after this worker started may have taken the processors
 * it counted on. */
bool processorsOvercommitted(const DecodeAhead *ahead) {
  return liveReaders.load() + liveWorkers.load() > ahead->processors;
}

/* The worker ends for good and leaves the decoding to the host's thread. */
void retire(DecodeAhead *ahead) {
  liveWorkers.fetch_sub(1);
  EnterCriticalSection(&ahead->queueLock);
  ahead->retired.store(true, std::memory_order_release);
  if (ahead->hostSleeping) WakeConditionVariable(&ahead->stepReady);
  LeaveCriticalSection(&ahead->queueLock);
}

void publishStep(DecodeAhead *ahead, bool ends) {
  EnterCriticalSection(&ahead->queueLock);
  if (ends) ahead->pausedAtEnd.store(true, std::memory_order_release);
  int32_t filled = ahead->filled.fetch_add(1, std::memory_order_release) + 1;
  if (ahead->hostSleeping && (ends || filled >= wakeHostAtSteps)) WakeConditionVariable(&ahead->stepReady);
  LeaveCriticalSection(&ahead->queueLock);
}

DWORD WINAPI decodeAheadWorker(void *argument) {
  DecodeAhead *ahead = static_cast<DecodeAhead *>(argument);
  /* A new thread's state is the default already; set it all the same, as
   * every entry point does. There is no caller's state to give back. */
  enterModuleFloatState();
  while (waitForRoom(ahead)) {
    if (processorsOvercommitted(ahead)) {
      retire(ahead);
      break;
    }
    QueuedStep *step = &ahead->steps[ahead->tail];
    EnterCriticalSection(&ahead->decoderLock);
    step->bytes = decodeStep(ahead->reader, step->samples);
    step->link = sourceCurrentLink(&ahead->reader->source);
    LeaveCriticalSection(&ahead->decoderLock);
    ahead->tail = (ahead->tail + 1) % queueSteps;
    publishStep(ahead, step->bytes == 0);
  }
  FreeLibraryAndExitThread(ahead->pinnedModule, 0);
  return 0;
}

bool hostMayTake(const DecodeAhead *ahead) {
  return ahead->filled.load(std::memory_order_acquire) > 0 ||
         ahead->retired.load(std::memory_order_acquire);
}

} // namespace

void readerOpened() { liveReaders.fetch_add(1); }

void readerClosed() { liveReaders.fetch_sub(1); }

DecodeAhead *startDecodeAhead(OggReader *reader) {
  int32_t processors = processorsOfProcess();
  if (!claimWorker(processors)) return nullptr;
  DecodeAhead *ahead = static_cast<DecodeAhead *>(LocalAlloc(LMEM_ZEROINIT, sizeof(DecodeAhead)));
  HMODULE module = nullptr;
  /* The worker holds a reference to the module until its last instruction,
   * so that even a host that unloads with a reader open does not pull the
   * code from under it. */
  bool pinned = ahead != nullptr &&
                GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCSTR>(&decodeAheadWorker), &module);
  if (!pinned) {
    if (ahead != nullptr) LocalFree(ahead);
    liveWorkers.fetch_sub(1);
    return nullptr;
  }
  ahead->reader = reader;
  ahead->processors = processors;
  ahead->pinnedModule = module;
  InitializeCriticalSection(&ahead->queueLock);
  InitializeCriticalSection(&ahead->decoderLock);
  InitializeConditionVariable(&ahead->stepReady);
  InitializeConditionVariable(&ahead->roomFree);
  ahead->thread = CreateThread(nullptr, 0, decodeAheadWorker, ahead, 0, nullptr);
  if (ahead->thread == nullptr) {
    DeleteCriticalSection(&ahead->decoderLock);
    DeleteCriticalSection(&ahead->queueLock);
    FreeLibrary(module);
    LocalFree(ahead);
    liveWorkers.fetch_sub(1);
    return nullptr;
  }
  return ahead;
}

bool takeStep(DecodeAhead *ahead, int32_t *bytes, const unsigned char **samples, int32_t *link) {
  if (!hostMayTake(ahead)) {
    EnterCriticalSection(&ahead->queueLock);
    /* The queue is drained after an ending step: ask for more, as a read on
     * the host's thread would decode again. */
    if (ahead->pausedAtEnd.load() && ahead->filled.load() == 0) {
      ahead->pausedAtEnd.store(false, std::memory_order_release);
      if (ahead->workerSleeping) WakeConditionVariable(&ahead->roomFree);
    }
    LeaveCriticalSection(&ahead->queueLock);
    if (!spinFor([ahead] { return hostMayTake(ahead); })) {
      EnterCriticalSection(&ahead->queueLock);
      while (!hostMayTake(ahead)) {
        ahead->hostSleeping = true;
        SleepConditionVariableCS(&ahead->stepReady, &ahead->queueLock, INFINITE);
        ahead->hostSleeping = false;
      }
      LeaveCriticalSection(&ahead->queueLock);
    }
  }
  /* A retired worker's last steps are still delivered first. */
  if (ahead->filled.load(std::memory_order_acquire) == 0) return false;
  const QueuedStep *step = &ahead->steps[ahead->head];
  *samples = reinterpret_cast<const unsigned char *>(step->samples);
  *bytes = step->bytes;
  *link = step->link;
  return true;
}

void releaseStep(DecodeAhead *ahead) {
  ahead->head = (ahead->head + 1) % queueSteps;
  EnterCriticalSection(&ahead->queueLock);
  int32_t filled = ahead->filled.fetch_sub(1, std::memory_order_release) - 1;
  if (ahead->workerSleeping && queueSteps - filled >= wakeWorkerAtFreeSteps)
    WakeConditionVariable(&ahead->roomFree);
  LeaveCriticalSection(&ahead->queueLock);
}

void holdDecoder(DecodeAhead *ahead) { EnterCriticalSection(&ahead->decoderLock); }

void releaseDecoder(DecodeAhead *ahead) { LeaveCriticalSection(&ahead->decoderLock); }

void stopDecodeAhead(DecodeAhead *ahead) {
  EnterCriticalSection(&ahead->queueLock);
  ahead->stopAsked.store(true, std::memory_order_release);
  WakeConditionVariable(&ahead->roomFree);
  LeaveCriticalSection(&ahead->queueLock);
  WaitForSingleObject(ahead->thread, INFINITE);
  CloseHandle(ahead->thread);
  if (!ahead->retired.load()) liveWorkers.fetch_sub(1);
  DeleteCriticalSection(&ahead->decoderLock);
  DeleteCriticalSection(&ahead->queueLock);
  LocalFree(ahead);
}
