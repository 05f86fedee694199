/*
 * A save's blocks analysed on several threads (see block_pipeline.h).
 *
 * Everything the threads share is guarded by the pipeline's one lock: the
 * slots' stages, the sequence numbers and the workers' flags. No lock is
 * held while a stage runs or a block is handed on: a slot whose stage says
 * a thread runs it belongs to that thread, a coded slot at the head to the
 * host's thread, and a free slot to blockout. Sleepers are woken only by
 * changes made under the lock, so no wake-up is lost.
 */
#include "encoder/block_pipeline.h"

#include <atomic>

namespace {

/* Times a thread that finds the lock taken tries again before it sleeps
 * on it: the lock is held for a look over the ring or a carry, well under
 * a microsecond, and a sleep on it costs a round trip through the system
 * and, on a busy machine, a wait for a processor. */
enum { lockSpinCount = 1000 };

/* Tests only: see setSaveWorkersForTesting. */
std::atomic<int32_t> workersForTesting(0);

PipelineSlot *slotOf(BlockPipeline *pipeline, int64_t sequence) {
  return &pipeline->slots[sequence % saveSlotCount];
}

/* Under the lock: the oldest block with a stage ready to run, marked as
 * running; *coding says which stage. Null when none is ready. */
PipelineSlot *takeReadyStage(BlockPipeline *pipeline, bool *coding) {
  for (int64_t sequence = pipeline->head; sequence < pipeline->tail; ++sequence) {
    PipelineSlot *slot = slotOf(pipeline, sequence);
    if (slot->stage == slotFilled) {
      slot->stage = slotTransforming;
      --pipeline->readyStages;
      *coding = false;
      return slot;
    }
    if (slot->stage == slotCarried) {
      slot->stage = slotCoding;
      --pipeline->readyStages;
      *coding = true;
      return slot;
    }
  }
  return nullptr;
}

/* Under the lock: carries, in block order, every transformed block whose
 * predecessors are all carried (each has its coding ready then). */
void carryInOrder(BlockPipeline *pipeline) {
  while (pipeline->nextCarry < pipeline->tail) {
    PipelineSlot *slot = slotOf(pipeline, pipeline->nextCarry);
    if (slot->stage != slotTransformed) break;
    vorbis_analysis_carry(&slot->block);
    slot->stage = slotCarried;
    ++pipeline->readyStages;
    ++pipeline->nextCarry;
  }
}

/* Under the lock, after stages became ready: wakes idle workers for the
 * ready stages that the busy ones will not take next. A busy worker takes
 * the next ready stage when it finishes its own, so while the workers
 * awake keep up, the others sleep on and nobody pays for waking them. */
void wakeForReadyStages(BlockPipeline *pipeline) {
  const int32_t unattended = pipeline->readyStages - pipeline->busyWorkers;
  for (int32_t woken = 0; woken < unattended && woken < pipeline->idleWorkers; ++woken)
    WakeConditionVariable(&pipeline->stageReady);
}

/* Under the lock, after this thread transformed slot: the slot's coding,
 * taken, when the carry has made it ready (its block is then still in this
 * processor's caches); else the oldest stage ready, as takeReadyStage. */
PipelineSlot *takeNextStage(BlockPipeline *pipeline, PipelineSlot *slot, bool *coding) {
  if (slot->stage == slotCarried) {
    slot->stage = slotCoding;
    --pipeline->readyStages;
    *coding = true;
    return slot;
  }
  return takeReadyStage(pipeline, coding);
}

/* Entered and left under the lock, which it lets go of while the stage
 * runs. Wakes the host's thread if it waits, and idle workers for the
 * codings the carry made ready. */
void runStage(BlockPipeline *pipeline, PipelineSlot *slot, bool coding) {
  LeaveCriticalSection(&pipeline->lock);
  if (coding)
    vorbis_analysis_code(&slot->block);
  else
    vorbis_analysis_transform(&slot->block);
  EnterCriticalSection(&pipeline->lock);
  if (coding) {
    slot->stage = slotCoded;
  } else {
    slot->stage = slotTransformed;
    carryInOrder(pipeline);
    wakeForReadyStages(pipeline);
  }
  if (pipeline->hostWaiting) WakeConditionVariable(&pipeline->stageDone);
}

/* A worker's thread: runs ready stages until the stop; parks while the
 * budget is overcommitted. */
void runSaveWorker(void *argument) {
  SaveWorker *worker = static_cast<SaveWorker *>(argument);
  BlockPipeline *pipeline = worker->pipeline;
  PipelineSlot *last =
      nullptr; /* the slot this worker transformed last, if its coding is to follow */
  EnterCriticalSection(&pipeline->lock);
  while (!pipeline->stopping) {
    if (worker->parked) {
      SleepConditionVariableCS(&pipeline->calledBack, &pipeline->lock, INFINITE);
      continue;
    }
    if (worker->holdsProcessor && workerProcessorsOvercommitted()) {
      releaseWorkerProcessor();
      worker->holdsProcessor = false;
      worker->parked = true;
      continue;
    }
    bool coding = false;
    PipelineSlot *slot = last != nullptr ? takeNextStage(pipeline, last, &coding)
                                         : takeReadyStage(pipeline, &coding);
    last = nullptr;
    if (slot == nullptr) {
      /* Until a stage is ready, the stop, or an open elsewhere that
       * overcommits the budget (the budget's listener wakes stageReady),
       * so an idle worker holds no processor that files opened since need. */
      ++pipeline->idleWorkers;
      SleepConditionVariableCS(&pipeline->stageReady, &pipeline->lock, INFINITE);
      --pipeline->idleWorkers;
      continue;
    }
    ++pipeline->busyWorkers;
    runStage(pipeline, slot, coding);
    --pipeline->busyWorkers;
    if (!coding) last = slot;
  }
  LeaveCriticalSection(&pipeline->lock);
}

/* The ring and its lock, at the first worker. False when the memory
 * cannot be had (the save then stays on the host's thread). */
bool setUpRing(BlockPipeline *pipeline) {
  /* Owned by the pipeline until detachBlockPipeline. */
  pipeline->slots =
      static_cast<PipelineSlot *>(LocalAlloc(LMEM_ZEROINIT, sizeof(PipelineSlot) * saveSlotCount));
  if (pipeline->slots == nullptr) return false;
  for (int32_t index = 0; index < saveSlotCount; ++index)
    vorbis_block_init(pipeline->dspState, &pipeline->slots[index].block);
  InitializeCriticalSectionAndSpinCount(&pipeline->lock, lockSpinCount);
  InitializeConditionVariable(&pipeline->stageReady);
  InitializeConditionVariable(&pipeline->calledBack);
  InitializeConditionVariable(&pipeline->stageDone);
  pipeline->lockReady = true;
  /* An open elsewhere that overcommits the budget wakes the idle workers,
   * which then park and give their processors back. */
  pipeline->budget.lock = &pipeline->lock;
  pipeline->budget.wake = &pipeline->stageReady;
  listenToBudget(&pipeline->budget);
  return true;
}

/* Starts the next worker; holdsProcessor says whether a processor of the
 * budget was claimed for it, which a failure gives back. */
bool startOneWorker(BlockPipeline *pipeline, bool holdsProcessor) {
  if (pipeline->slots == nullptr && !setUpRing(pipeline)) {
    if (holdsProcessor) releaseWorkerProcessor();
    pipeline->workerStartFailed = true;
    return false;
  }
  SaveWorker *worker = &pipeline->workers[pipeline->workersStarted];
  worker->pipeline = pipeline;
  worker->holdsProcessor = holdsProcessor;
  worker->parked = false;
  if (!startWorkerAtPriority(&worker->thread, runSaveWorker, worker, pipeline->openerPriority)) {
    if (holdsProcessor) releaseWorkerProcessor();
    worker->holdsProcessor = false;
    pipeline->workerStartFailed = true;
    return false;
  }
  ++pipeline->workersStarted;
  return true;
}

/* At each write: starts workers while the budget has processors to spare
 * (all the forced ones at the first write), and calls parked workers back
 * while it has. */
void takeSpareProcessors(BlockPipeline *pipeline) {
  if (!pipeline->staged || pipeline->workerStartFailed) return;
  if (pipeline->forcedWorkers > 0) {
    while (pipeline->workersStarted < pipeline->forcedWorkers)
      if (!startOneWorker(pipeline, false)) return;
    return;
  }
  if (!workerProcessorSpare()) return;
  if (pipeline->lockReady) {
    bool calledBack = false;
    EnterCriticalSection(&pipeline->lock);
    for (int32_t index = 0; index < pipeline->workersStarted; ++index) {
      SaveWorker *worker = &pipeline->workers[index];
      if (!worker->parked || !claimWorkerProcessor()) continue;
      worker->parked = false;
      worker->holdsProcessor = true;
      calledBack = true;
    }
    LeaveCriticalSection(&pipeline->lock);
    if (calledBack) WakeAllConditionVariable(&pipeline->calledBack);
  }
  while (pipeline->workersStarted < maxSaveWorkers && claimWorkerProcessor())
    if (!startOneWorker(pipeline, true)) return;
}

/* Hands on, in order, every coded block at the head of the ring. False
 * once the sink refused one. */
bool handOnCodedBlocks(BlockPipeline *pipeline) {
  while (pipeline->head < pipeline->tail) {
    PipelineSlot *slot = slotOf(pipeline, pipeline->head);
    EnterCriticalSection(&pipeline->lock);
    bool coded = slot->stage == slotCoded;
    LeaveCriticalSection(&pipeline->lock);
    if (!coded) return true;
    if (!pipeline->sink(pipeline->sinkContext, &slot->block)) return false;
    EnterCriticalSection(&pipeline->lock);
    slot->stage = slotFree;
    ++pipeline->head;
    LeaveCriticalSection(&pipeline->lock);
  }
  return true;
}

/* Returns once the head block is coded, running ready stages on the host's
 * thread meanwhile and sleeping only while every ready stage is taken. */
void awaitHeadBlock(BlockPipeline *pipeline) {
  EnterCriticalSection(&pipeline->lock);
  while (slotOf(pipeline, pipeline->head)->stage != slotCoded) {
    bool coding = false;
    PipelineSlot *slot = takeReadyStage(pipeline, &coding);
    if (slot != nullptr) {
      runStage(pipeline, slot, coding);
      continue;
    }
    pipeline->hostWaiting = true;
    SleepConditionVariableCS(&pipeline->stageDone, &pipeline->lock, INFINITE);
    pipeline->hostWaiting = false;
  }
  LeaveCriticalSection(&pipeline->lock);
}

/* No ring: every block analysed whole in the writer's block, then handed
 * on, as the library's plain loop does. */
bool drainOnOneThread(BlockPipeline *pipeline) {
  while (vorbis_analysis_blockout(pipeline->dspState, pipeline->oneThreadBlock) == 1) {
    vorbis_analysis(pipeline->oneThreadBlock, nullptr);
    if (!pipeline->sink(pipeline->sinkContext, pipeline->oneThreadBlock)) return false;
  }
  return true;
}

} // namespace

void attachBlockPipeline(BlockPipeline *pipeline, vorbis_dsp_state *dspState,
                         vorbis_block *oneThreadBlock, BlockSink sink, void *sinkContext) {
  pipeline->dspState = dspState;
  pipeline->oneThreadBlock = oneThreadBlock;
  pipeline->sink = sink;
  pipeline->sinkContext = sinkContext;
  pipeline->staged = vorbis_analysis_set_staged(dspState) == 0;
  pipeline->openerPriority = GetThreadPriority(GetCurrentThread());
  pipeline->forcedWorkers = workersForTesting.load();
  pipeline->attached = true;
  threadUserOpened();
}

bool drainBlocks(BlockPipeline *pipeline, bool streamEnded) {
  takeSpareProcessors(pipeline);
  if (pipeline->slots == nullptr) return drainOnOneThread(pipeline);
  for (;;) {
    if (!handOnCodedBlocks(pipeline)) return false;
    if (pipeline->tail - pipeline->head == saveSlotCount) {
      awaitHeadBlock(pipeline);
      continue;
    }
    PipelineSlot *slot = slotOf(pipeline, pipeline->tail);
    if (vorbis_analysis_blockout(pipeline->dspState, &slot->block) != 1) break;
    EnterCriticalSection(&pipeline->lock);
    slot->stage = slotFilled;
    ++pipeline->readyStages;
    ++pipeline->tail;
    wakeForReadyStages(pipeline);
    LeaveCriticalSection(&pipeline->lock);
  }
  if (!streamEnded) return true;
  while (pipeline->head < pipeline->tail) {
    awaitHeadBlock(pipeline);
    if (!handOnCodedBlocks(pipeline)) return false;
  }
  return true;
}

void detachBlockPipeline(BlockPipeline *pipeline) {
  if (pipeline->lockReady) {
    EnterCriticalSection(&pipeline->lock);
    pipeline->stopping = true;
    LeaveCriticalSection(&pipeline->lock);
    WakeAllConditionVariable(&pipeline->stageReady);
    WakeAllConditionVariable(&pipeline->calledBack);
    for (int32_t index = 0; index < pipeline->workersStarted; ++index) {
      SaveWorker *worker = &pipeline->workers[index];
      joinWorker(&worker->thread);
      if (worker->holdsProcessor) releaseWorkerProcessor();
      worker->holdsProcessor = false;
    }
    pipeline->workersStarted = 0;
    stopListeningToBudget(&pipeline->budget);
    DeleteCriticalSection(&pipeline->lock);
    pipeline->lockReady = false;
  }
  if (pipeline->slots != nullptr) {
    for (int32_t index = 0; index < saveSlotCount; ++index)
      vorbis_block_clear(&pipeline->slots[index].block);
    LocalFree(pipeline->slots);
    pipeline->slots = nullptr;
  }
  if (pipeline->attached) {
    pipeline->attached = false;
    threadUserClosed();
  }
}

void setSaveWorkersForTesting(int32_t workers) {
  if (workers < 0) workers = 0;
  if (workers > maxSaveWorkers) workers = maxSaveWorkers;
  workersForTesting.store(workers);
}

BlockPipelineCounts blockPipelineCounts(BlockPipeline *pipeline) {
  BlockPipelineCounts counts = {0, 0, 0};
  if (!pipeline->lockReady) return counts;
  EnterCriticalSection(&pipeline->lock);
  counts.workersStarted = pipeline->workersStarted;
  for (int32_t index = 0; index < pipeline->workersStarted; ++index)
    if (pipeline->workers[index].parked) ++counts.workersParked;
  counts.ringBytes = static_cast<int64_t>(sizeof(PipelineSlot)) * saveSlotCount;
  for (int32_t index = 0; index < saveSlotCount; ++index) {
    const PipelineSlot &slot = pipeline->slots[index];
    /* A block whose stage runs belongs to its thread, arena included. */
    if (slot.stage == slotTransforming || slot.stage == slotCoding) continue;
    counts.ringBytes += slot.block.localalloc + slot.block.totaluse;
  }
  LeaveCriticalSection(&pipeline->lock);
  return counts;
}
