/*
 * A save's blocks analysed on several threads at once, with the stream of
 * one thread.
 *
 * A block's analysis depends on the blocks before it only through the
 * amplitude maximum that the library hands on from block to block (see
 * libvorbis-0012-analysis-stages.patch), so the library analyses a block in
 * three stages: the transform (window, MDCT, FFT, the channels' peaks), on
 * any thread; the carry, in block order, which hands the block the decayed
 * maximum of the blocks before it; and the coding (masks, floors, coupling,
 * quantisation, residue), on any thread. What must run in order stays on the
 * host's thread, in the order of one thread: the samples into the analysis
 * buffer, vorbis_analysis_blockout (the envelope search, the block's PCM
 * copied out), and the coded blocks handed on (bitrate management, packets,
 * pages, the file) in block order.
 *
 * Blocks in flight live in a ring of slots, each with a vorbis_block of its
 * own. Workers take the oldest stage ready to run; whoever finishes a
 * transform carries every block whose turn has come. The host's thread
 * fills a slot from each blockout and returns to the host as soon as the
 * blocks are handed on that are coded; only when every slot is in flight,
 * and at the end of the stream, does it wait for the oldest, running ready
 * stages itself meanwhile, so a save whose workers get no processor runs
 * at the speed of one thread. A page that cannot be written is therefore met
 * by the host call in which its block is handed on, which may be a few calls
 * after the one whose samples made it; the file holds exactly the pages one
 * thread writes before the failing one.
 *
 * Workers come from the module's budget (workers/worker_threads.h), one
 * processor each, at the first write that finds one spare, and at later
 * writes up to maxSaveWorkers. A worker that finds the budget overcommitted
 * (readers or writers opened after it) gives its processor back and parks;
 * a later write that finds a processor spare calls it back. With no worker
 * at all, every block is analysed on the host's thread in the writer's own
 * vorbis_block, as the library's plain loop does. Workers run at the
 * priority of the thread that opened the save, and wait on condition
 * variables, never spinning.
 *
 * Memory: the ring (at most saveSlotCount blocks, each the library's block
 * with its arena) is allocated when the first worker starts and freed at
 * detachBlockPipeline.
 */
#ifndef OGGVORBIS_FLT_BLOCK_PIPELINE_H
#define OGGVORBIS_FLT_BLOCK_PIPELINE_H

#include <windows.h>
#include <stdint.h>

#include <vorbis/codec.h>

#include "workers/worker_threads.h"

/* Most workers one save runs beside the host's thread. */
enum { maxSaveWorkers = 8 };

/* Slots of the ring: four blocks per thread. The host's thread fills the
 * ring ahead of the workers, and a worker that loses its processor for a
 * while (a busy machine) holds up the hand-on of its block: the more
 * blocks the ring holds, the longer the others go on meanwhile. With two a
 * thread a 4-minute VBR save took 0.58-0.76 s, with four 0.50-0.58 s and
 * with eight no less (15 processors, load 13-17, in turn). */
enum { saveSlotCount = 4 * (maxSaveWorkers + 1) };

/* Where a block in a slot stands. */
enum SlotStage {
  slotFree = 0,     /* no block */
  slotFilled,       /* blockout filled it; its transform is ready to run */
  slotTransforming, /* a thread runs its transform */
  slotTransformed,  /* waits for the blocks before it to be carried */
  slotCarried,      /* its coding is ready to run */
  slotCoding,       /* a thread runs its coding */
  slotCoded         /* waits for the host's thread to hand it on */
};

/* One block in flight. */
struct PipelineSlot {
  vorbis_block block; /* vorbis_block_init'd with the ring, cleared with it */
  SlotStage stage;    /* under the pipeline's lock */
};

struct BlockPipeline;

/* One worker thread of a save. Part of BlockPipeline. */
struct SaveWorker {
  WorkerThread thread;     /* started once; joined at detachBlockPipeline */
  BlockPipeline *pipeline; /* the save it works for */
  bool holdsProcessor;     /* counted in the module's budget (under the lock) */
  bool parked;             /* gave its processor back; sleeps on calledBack
                              until the host's thread gives it one again */
};

/* What coded blocks go to, in block order, on the host's thread: the
 * writer's bitrate management, packets and pages. False stops the save. */
typedef bool (*BlockSink)(void *context, vorbis_block *block);

/* Part of OggWriter, so it starts zero-filled: detached, no thread, no
 * ring. Fields not marked otherwise are the host's thread's. */
struct BlockPipeline {
  vorbis_dsp_state *dspState;   /* the save's analysis state */
  vorbis_block *oneThreadBlock; /* the writer's own block: every block goes
                                   through it while there is no ring */
  BlockSink sink;               /* where coded blocks go */
  void *sinkContext;            /* handed to sink */
  bool attached;                /* from attachBlockPipeline to detachBlockPipeline */
  bool staged;                  /* the library analyses in stages: workers may
                                  run; without it, no worker ever starts */
  int openerPriority;           /* the priority of the thread that opened the save */
  int32_t forcedWorkers;        /* tests only: workers from the first write,
                                  whatever the budget; 0 for the budget's rule */

  /* The ring, allocated (LocalAlloc) with the first worker; null before. */
  PipelineSlot *slots;
  bool lockReady;                /* lock and condition variables set up */
  CRITICAL_SECTION lock;         /* guards the stages, the sequence numbers below
                                  and the workers' flags */
  CONDITION_VARIABLE stageReady; /* workers wait: a stage is ready, or the stop */
  CONDITION_VARIABLE calledBack; /* parked workers wait: a processor again, or the stop */
  CONDITION_VARIABLE stageDone;  /* the host's thread waits: a stage finished */
  BudgetListener budget;         /* wakes stageReady when an open elsewhere
                                     overcommits the budget; listening while
                                     the lock lives */
  int64_t head;                  /* the oldest block not yet handed on */
  int64_t nextCarry;             /* the oldest block not yet carried */
  int64_t tail;                  /* the next block blockout fills */
  int32_t readyStages;           /* stages ready that no thread has taken */
  int32_t busyWorkers;           /* workers running a stage */
  int32_t idleWorkers;           /* workers asleep on stageReady */
  bool hostWaiting;              /* the host's thread sleeps on stageDone */
  bool stopping;                 /* the workers are to end */

  SaveWorker workers[maxSaveWorkers];
  int32_t workersStarted; /* threads started (the host's thread writes it
                                  under the lock) */
  bool workerStartFailed; /* a thread could not be had: no more are tried */
};

/* At the open, after vorbis_analysis_init and vorbis_block_init, before the
 * headers: stages the library's analysis where it can, records the calling
 * thread's priority and counts the save in the budget. Takes no memory. */
void attachBlockPipeline(BlockPipeline *pipeline, vorbis_dsp_state *dspState,
                         vorbis_block *oneThreadBlock, BlockSink sink, void *sinkContext);

/* After each vorbis_analysis_wrote: takes every block blockout has into
 * analysis and hands on the coded ones at the head of the ring. With
 * streamEnded (after vorbis_analysis_wrote(0)) it returns only once every
 * block has been handed on. False once the sink refused a block: nothing
 * more is analysed or handed on, and the caller detaches. */
bool drainBlocks(BlockPipeline *pipeline, bool streamEnded);

/* Stops and joins the workers, gives their processors back, clears the
 * ring's blocks and frees it, and stops counting the save. Blocks still in
 * flight are dropped. Safe on a zero-filled or detached pipeline. */
void detachBlockPipeline(BlockPipeline *pipeline);

/* Tests only: saves opened from now on run exactly `workers` workers (1 to
 * maxSaveWorkers) from their first write, whatever the budget; 0 goes back
 * to the budget's rule. */
void setSaveWorkersForTesting(int32_t workers);

/* What a save's pipeline has done so far. */
struct BlockPipelineCounts {
  int32_t workersStarted; /* worker threads started */
  int32_t workersParked;  /* workers parked now */
  int64_t ringBytes;      /* the ring and the arenas (local storage and what
                             is chained to it) of its blocks that no stage
                             runs in now: most of the save's memory beyond
                             the library's own set-up. An arena keeps the
                             size of the largest block it held until the
                             close, so the largest of many looks is the
                             ring's. */
};
BlockPipelineCounts blockPipelineCounts(BlockPipeline *pipeline);

#endif
