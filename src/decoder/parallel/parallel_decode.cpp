#include "decoder/parallel/parallel_decode.h"

#include <windows.h>
#include <string.h>

#include <atomic>

#include "decoder/parallel/sibling_pipeline.h"
#include "workers/worker_threads.h"

namespace {

/* Bytes of floats per segment: 9 s of 44.1 kHz stereo, about 7 ms of
 * Vorbis q3 decoding on a worker. Every segment costs a seek, which is
 * what several threads spend most beyond one thread: about 0.45 ms for
 * Vorbis (the library's bisection and the packets up to the frame) and
 * 3.5 ms for FLAC in Ogg (libFLAC decodes frames to find a sample). Half
 * as many seeks as 4.5-s segments took saved 5 % of a 60-minute Vorbis
 * decode's CPU and 14 % of a 4-minute FLAC's at the same wall time;
 * 18-s segments would save FLAC another 12 % but double the ring's
 * memory again (slotCount). */
enum { targetSegmentBytes = 3 << 20 };

/* Slots of the ring, each of one segment (targetSegmentBytes, 18 MiB in
 * all); with a decoder of about 1 MiB for each thread and one kept at the
 * end of each slot's segment (Slot::endDecoder), what a reader allocates
 * for its workers is slotCount segments and at most
 * slotCount + maxDecodeWorkers + 1 decoders, about 30 MiB. */
enum { slotCount = 6 };

/* One slot for the host, one for each worker. More workers do not pay:
 * with five, the host's thread (copying the decoded bytes out and the
 * host writing them) is busy nearly the whole decode, and eight, eleven or
 * fourteen took the same wall time for 4- and 60-minute files with up to
 * 0.65 s more CPU (bench/results/2027-01-01-parallel-overhead.md). */
enum { maxDecodeWorkers = slotCount - 1 };

/* Files shorter than this many segments decode on the host's thread:
 * two, so a file longer than one segment (9 s) has a worker decode its
 * second while the host decodes the first. */
enum { minimumSegments = 2, minimumSegmentsForTesting = 2 };

/* Spins of a thread that finds the lock taken, before it sleeps. */
enum { lockSpins = 4000 };

/* Bytes a worker decodes between two looks at its segment: a few steps. */
enum { workerPieceBytes = 16384 };

/* Where the host has caught up with a worker, it sleeps until the
 * worker's segment is done: a wake-up for every piece would cost more than
 * the piece (each wake-up takes tens of microseconds under Wine, and more
 * on a loaded machine), one a segment is well under a per cent of the
 * decoding it waits for, and the host cannot go faster than the workers
 * anyway. Where the worker has no more than this many pieces left, the
 * host looks for them briefly instead, without sleeping. */
enum { hostLooksForPieces = 2 };

/* Pause instructions between two looks of the host at a worker that is
 * about to finish, and the looks before it sleeps: a few tens of
 * microseconds in all, about two pieces' decoding. */
enum { hostLookPauses = 64, hostLooks = 64 };

/* Longest the host sleeps between two looks at a worker it waits for. A
 * worker that has published nothing new in that time (its read stalls, or
 * the scheduler keeps it waiting) loses the rest of its segment to the
 * host's thread, which then decodes it itself. A piece takes about a
 * tenth of a millisecond. */
enum { hostStallCheckMs = 10 };

/* Frames every decoder that starts by a seek decodes before the position
 * it takes over at, and the host compares with what it delivered there:
 * equal, the decoder is where a linear decode is (lost or damaged data
 * earlier in the file would have shifted it). */
enum { overlapFrames = 512 };

/* Bytes decoded and thrown away per call while a decoder catches up. */
enum { discardBytes = 16384 };

/* Decoders kept for workers to take again: as many as can be out of use at
 * once, one kept at the end of each slot's segment and one for each worker. */
enum { spareDecoders = slotCount + maxDecodeWorkers };

/* Changes of link a slot records within its segment. A worker whose
 * segment changes link more often than that (a chain of very short links)
 * hands its decoder on there, and the host's thread goes on alone. */
enum { slotLinkRuns = 32 };

/* A landmark nobody knows (pipelineLandmark). */
const int64_t unknownLandmark = -1;

enum SlotState { slotIdle, slotWorking, slotDone };

/* Bytes of one link in a slot's buffer: from startByte to the next run's. */
struct SlotLinkRun {
  int64_t startByte; /* offset in the slot's buffer */
  int32_t link;      /* the link the worker's decoder delivered them from */
};

/* One segment being decoded or decoded by a worker. All fields but
 * `buffer`'s contents are under the ParallelDecode's lock; the bytes below
 * doneBytes are never written again while the slot holds the segment. */
struct Slot {
  int64_t segment;      /* the segment it holds; -1: none yet */
  int64_t startByte;    /* stream position of buffer[0]: the segment's start less the overlap */
  bool hostChecked;     /* the host's thread: the overlap matched what it delivered */
  int32_t state;        /* SlotState */
  int64_t doneBytes;    /* bytes decoded from the segment's start, ready for the host */
  int64_t joinLandmark; /* the worker's decoder's landmark at the segment's start */
  int64_t doneLandmark; /* its landmark at doneBytes */
  bool stolen;          /* the host's thread decodes the rest itself: the worker stops */
  bool workerActive;    /* a worker may still write into buffer */
  bool handedOn; /* the worker's decoder left the plan at doneBytes: the host goes on with it */
  SiblingPipeline *handedDecoder; /* that decoder, owned by the slot until the host takes it */
  SiblingPipeline *endDecoder; /* the worker's decoder that decoded the segment whole, standing at
                                  its end, kept until the host is past the next segment's join
                                  (the host goes on with it where that join fails); owned by the
                                  slot until then */
  unsigned char *buffer;       /* slotBytes, LocalAlloc'd by the first worker to use the slot */
  SlotLinkRun linkRuns[slotLinkRuns]; /* the links of the bytes decoded, in order; a run is
                                         never changed once published */
  int32_t linkRunCount;               /* of linkRuns in use: the worker's own */
  int32_t publishedLinkRuns;          /* of linkRuns that cover the bytes below doneBytes */
};

struct DecodeWorker {
  WorkerThread thread;      /* the thread; its record must live until joined */
  ParallelDecode *parallel; /* what it works for */
  bool countedInBudget;     /* it holds a processor of the budget */
  std::atomic<bool> ended;  /* its body has returned: the record may be joined and used again */
};

/* Readers opened while set take these instead of the rules. */
std::atomic<int32_t> workersForTesting(0);
std::atomic<int32_t> segmentFramesForTesting(0);

} // namespace

/* Allocated zero-filled by startParallelDecode, freed by stopParallelDecode. */
struct ParallelDecode {
  DecodePipeline *hostPipeline;  /* the reader's; only the siblings' original */
  int32_t *deliveredLink;        /* the reader's: the link of the last frame the host took */
  int32_t frameBytes;            /* bytes of one frame of floats */
  int64_t segmentBytes;          /* bytes of every segment; the last is open-ended */
  int64_t overlapBytes;          /* overlapFrames of frames */
  int64_t slotBytes;             /* a slot's buffer: the overlap and a segment */
  int64_t segmentCount;          /* segments of the planned stream */
  bool fixedWorkers;             /* the test's count: no budget, no growth */
  int32_t workerLimit;           /* workers it may run at once */
  std::atomic<bool> workersStop; /* the workers' decoders start no further read: the close, or the
                                    host going on alone */

  CRITICAL_SECTION lock;        /* guards what follows, up to the host's own fields */
  CONDITION_VARIABLE slotFreed; /* idle workers sleep on it until a segment can be taken */
  CONDITION_VARIABLE hostWake;  /* the host sleeps on it while it waits for a worker */
  BudgetListener budget;        /* wakes idle workers when opens elsewhere overcommit the budget */
  int64_t nextUnclaimed;        /* segments below it are a worker's or the host's */
  int64_t hostSegment;          /* the segment the host reads; those below are done with */
  int64_t hostWaitSegment;      /* the segment whose worker the host waits for; -1: none */
  int64_t hostWaitBytes;        /* it waits until that slot's doneBytes reaches this */
  bool stopAsked;               /* the reader is closing, or the host goes on alone */
  Slot slots[slotCount];
  SiblingPipeline *spares[spareDecoders]; /* decoders no segment needs any more, for workers to
                                             take before they open one; owned */
  int32_t spareCount;                     /* of spares in use */

  /* The host's thread only. */
  int64_t hostBytePos;          /* bytes delivered to the host */
  int64_t hostLandmark;         /* the landmark of a linear decode at hostBytePos, where known */
  int32_t hostLink;             /* the link a linear decode names after the host's last frames:
                                   of the decoder that delivered them, as one thread's */
  SiblingPipeline *hostDecoder; /* the host's own decoder */
  int64_t
      hostDecoderBytePos;  /* bytes hostDecoder has delivered from the stream's start; -1 unknown */
  bool alone;              /* the host decodes on alone with hostDecoder to the end */
  int64_t skipBeforeAlone; /* bytes hostDecoder must still decode and drop before delivering */
  unsigned char *recent;   /* the last overlapBytes delivered, oldest first */
  unsigned char *lead;     /* overlapBytes and a frame: what positionHostDecoder decodes */
  int64_t recentFilled;    /* bytes of recent in use */
  int64_t lastOwnSegment;  /* the last segment the host decoded itself */
  int64_t lastGrowthSegment; /* the last segment at which the host tried to start a worker */
  DecodeWorker workers[maxDecodeWorkers];
  ParallelDecodeCounts counts;
};

namespace {

/* Whether the decoder's library position agrees with the bytes it has
 * delivered from the stream's start, its leftovers counted. */
bool onPlan(SiblingPipeline *decoder, int64_t deliveredBytes, int32_t frameBytes) {
  int64_t libraryFrame = pipelineSourceFrame(&decoder->pipeline);
  /* Compared in frames: a damaged granule position can be any 64-bit
   * number, which bytes would overflow. */
  int64_t decodedBytes = deliveredBytes + decoder->pipeline.carryCount;
  return libraryFrame >= 0 && decodedBytes % frameBytes == 0 &&
         libraryFrame == decodedBytes / frameBytes;
}

bool slotFreeFor(const ParallelDecode *parallel, int64_t segment) {
  const Slot *slot = &parallel->slots[segment % slotCount];
  return slot->segment < 0 || (slot->segment < parallel->hostSegment && !slot->workerActive &&
                               !slot->handedOn && slot->endDecoder == nullptr);
}

/* Under the lock: wakes the host if it waits for this slot and what it
 * waits for has come (or will not come from the worker). */
void wakeHostIfDue(ParallelDecode *parallel, const Slot *slot) {
  if (parallel->hostWaitSegment != slot->segment) return;
  if (slot->doneBytes >= parallel->hostWaitBytes || slot->state != slotWorking || slot->stolen ||
      slot->handedOn)
    WakeConditionVariable(&parallel->hostWake);
}

/* Under the lock: waits for a segment to take; -1 when the worker is to
 * end. An idle worker sleeps until the host frees a slot or stops it, or
 * an open elsewhere overcommits the budget. */
int64_t claimSegment(ParallelDecode *parallel, const DecodeWorker *worker) {
  for (;;) {
    if (parallel->stopAsked) return -1;
    if (worker->countedInBudget && workerProcessorsOvercommitted()) return -1;
    if (parallel->nextUnclaimed >= parallel->segmentCount) return -1;
    if (slotFreeFor(parallel, parallel->nextUnclaimed)) break;
    SleepConditionVariableCS(&parallel->slotFreed, &parallel->lock, INFINITE);
  }
  int64_t segment = parallel->nextUnclaimed++;
  Slot *slot = &parallel->slots[segment % slotCount];
  slot->segment = segment;
  slot->startByte = segment * parallel->segmentBytes - parallel->overlapBytes;
  if (slot->startByte < 0) slot->startByte = 0;
  slot->hostChecked = false;
  slot->state = slotWorking;
  slot->doneBytes = 0;
  slot->joinLandmark = unknownLandmark;
  slot->doneLandmark = unknownLandmark;
  slot->stolen = false;
  slot->workerActive = true;
  slot->handedOn = false;
  slot->linkRunCount = 0;
  slot->publishedLinkRuns = 0;
  return segment;
}

/* Under the lock: a spare decoder, or null when there is none. */
SiblingPipeline *takeSpareDecoder(ParallelDecode *parallel) {
  if (parallel->spareCount == 0) return nullptr;
  return parallel->spares[--parallel->spareCount];
}

/* Under the lock: the decoders kept at the ends of segments whose next
 * join the host is past become spares, and their slots free. */
void releaseCheckedJoins(ParallelDecode *parallel) {
  for (Slot &slot : parallel->slots) {
    if (slot.endDecoder == nullptr) continue;
    if (parallel->hostBytePos <= (slot.segment + 1) * parallel->segmentBytes) continue;
    /* There is room for every decoder that can be out of use at once;
     * should there not be, the slot keeps it. */
    if (parallel->spareCount == spareDecoders) continue;
    parallel->spares[parallel->spareCount++] = slot.endDecoder;
    slot.endDecoder = nullptr;
    WakeConditionVariable(&parallel->slotFreed);
  }
}

/* The worker gives the segment up before decoding any of it. */
void abandonSegment(ParallelDecode *parallel, Slot *slot) {
  EnterCriticalSection(&parallel->lock);
  slot->stolen = true;
  slot->workerActive = false;
  wakeHostIfDue(parallel, slot);
  LeaveCriticalSection(&parallel->lock);
}

/* The worker's read of up to `ask` bytes into its slot at `done`, each
 * link's bytes recorded in the slot's runs; fewer at the end of the stream,
 * on a decoding error or where the runs are full. */
int32_t readIntoSlot(Slot *slot, DecodePipeline *pipeline, int64_t done, int32_t ask) {
  int32_t got = 0;
  while (got < ask) {
    if (slot->linkRunCount == slotLinkRuns) return got;
    PipelineLinkRun run = {};
    int32_t part = readPipelineWithinLink(pipeline, slot->buffer + done + got, ask - got, &run);
    if (part > 0) {
      const int32_t last = slot->linkRunCount - 1;
      if (last < 0 || slot->linkRuns[last].link != run.link) {
        slot->linkRuns[last + 1].startByte = done + got;
        slot->linkRuns[last + 1].link = run.link;
        ++slot->linkRunCount;
      }
    }
    got += part;
    if (!run.anotherLinkWaits) return got;
  }
  return got;
}

/* The link of the byte at `offset` of a slot's buffer, below the doneBytes
 * that `publishedRuns` was published with. */
int32_t linkOfSlotByte(const Slot *slot, int32_t publishedRuns, int64_t offset) {
  int32_t run = 0;
  while (run + 1 < publishedRuns && slot->linkRuns[run + 1].startByte <= offset) ++run;
  return slot->linkRuns[run].link;
}

/* Decodes one claimed segment into its slot. Returns the decoder the
 * worker goes on with: its own, or where the slot keeps that (a segment
 * decoded whole) another, spare or new; null when it was handed on with
 * the slot or no other can be had. *bytePos is where the returned decoder
 * stands, -1 when unknown. */
SiblingPipeline *decodeSegment(ParallelDecode *parallel, int64_t segment, SiblingPipeline *decoder,
                               int64_t *bytePos) {
  Slot *slot = &parallel->slots[segment % slotCount];
  const int32_t frameBytes = parallel->frameBytes;
  if (slot->buffer == nullptr)
    slot->buffer = static_cast<unsigned char *>(
        LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(parallel->slotBytes)));
  const int64_t start = slot->startByte;
  if (slot->buffer == nullptr) {
    abandonSegment(parallel, slot);
    return decoder;
  }
  if (*bytePos != start) {
    /* A failed seek gives the segment to the host's thread, never an end. */
    if (!seekPipeline(&decoder->pipeline, start / frameBytes) ||
        !onPlan(decoder, start, frameBytes)) {
      *bytePos = -1;
      abandonSegment(parallel, slot);
      return decoder;
    }
    *bytePos = start;
  }
  const bool last = segment == parallel->segmentCount - 1;
  const int32_t piece =
      workerPieceBytes / frameBytes > 0 ? workerPieceBytes / frameBytes * frameBytes : frameBytes;
  const int64_t joinAt = segment * parallel->segmentBytes - start;
  int64_t done = 0;
  int64_t joinLandmark = unknownLandmark;
  const int64_t wholeSlot = (segment + 1) * parallel->segmentBytes - start;
  for (;;) {
    /* The first piece ends where the segment starts, so that the landmark
     * there is known. */
    int64_t room = (done < joinAt ? joinAt : wholeSlot) - done;
    int32_t ask = room < piece ? static_cast<int32_t>(room) : piece;
    int32_t got = readIntoSlot(slot, &decoder->pipeline, done, ask);
    *bytePos += got;
    done += got;
    bool fine = got == ask && onPlan(decoder, *bytePos, frameBytes);
    const int64_t landmark = pipelineLandmark(&decoder->pipeline);
    if (done == joinAt && fine) joinLandmark = landmark;
    EnterCriticalSection(&parallel->lock);
    if (slot->stolen) {
      slot->workerActive = false;
      LeaveCriticalSection(&parallel->lock);
      return decoder;
    }
    if (done <= joinAt && !fine) {
      /* Off the plan before its segment begins: the host decodes it. */
      slot->stolen = true;
      slot->workerActive = false;
      wakeHostIfDue(parallel, slot);
      LeaveCriticalSection(&parallel->lock);
      *bytePos = -1;
      return decoder;
    }
    slot->doneBytes = done;
    slot->publishedLinkRuns = slot->linkRunCount;
    slot->joinLandmark = joinLandmark;
    slot->doneLandmark = landmark;
    if (!fine || (last && done == wholeSlot)) {
      slot->state = slotDone;
      slot->handedOn = true;
      slot->handedDecoder = decoder;
      slot->workerActive = false;
      wakeHostIfDue(parallel, slot);
      LeaveCriticalSection(&parallel->lock);
      return nullptr;
    }
    if (done == wholeSlot) {
      slot->state = slotDone;
      slot->workerActive = false;
      slot->endDecoder = decoder;
      wakeHostIfDue(parallel, slot);
      SiblingPipeline *next = takeSpareDecoder(parallel);
      LeaveCriticalSection(&parallel->lock);
      *bytePos = -1;
      if (next != nullptr) return next;
      return openSiblingPipeline(parallel->hostPipeline, &parallel->workersStop);
    }
    wakeHostIfDue(parallel, slot);
    LeaveCriticalSection(&parallel->lock);
  }
}

void runDecodeWorker(void *argument) {
  DecodeWorker *worker = static_cast<DecodeWorker *>(argument);
  ParallelDecode *parallel = worker->parallel;
  EnterCriticalSection(&parallel->lock);
  SiblingPipeline *decoder = takeSpareDecoder(parallel);
  LeaveCriticalSection(&parallel->lock);
  if (decoder == nullptr)
    decoder = openSiblingPipeline(parallel->hostPipeline, &parallel->workersStop);
  int64_t bytePos = -1;
  while (decoder != nullptr) {
    EnterCriticalSection(&parallel->lock);
    int64_t segment = claimSegment(parallel, worker);
    LeaveCriticalSection(&parallel->lock);
    if (segment < 0) break;
    decoder = decodeSegment(parallel, segment, decoder, &bytePos);
  }
  if (decoder != nullptr) closeSiblingPipeline(decoder);
  if (worker->countedInBudget) releaseWorkerProcessor();
  worker->ended.store(true);
}

/* Starts one more worker if the budget (or the test's count) allows, in a
 * record no worker uses: one never started, or one whose worker has ended
 * (because the budget was overcommitted), so workers come back when the
 * budget frees. */
bool startOneWorker(ParallelDecode *parallel) {
  /* A worker started with no segment left to take would end at once, and
   * the host would start the next one. (The test's count is started
   * whatever is left, once, at the first read.) */
  EnterCriticalSection(&parallel->lock);
  const bool workLeft = !parallel->stopAsked && parallel->nextUnclaimed < parallel->segmentCount;
  LeaveCriticalSection(&parallel->lock);
  if (!workLeft && !parallel->fixedWorkers) return false;
  DecodeWorker *worker = nullptr;
  int32_t running = 0;
  for (int32_t i = 0; i < parallel->workerLimit; ++i) {
    DecodeWorker *candidate = &parallel->workers[i];
    if (candidate->thread.thread != nullptr && !candidate->ended.load()) {
      ++running;
      continue;
    }
    if (worker == nullptr) worker = candidate;
  }
  if (worker == nullptr || running >= parallel->workerLimit) return false;
  /* The test's count is of workers started, not of workers at once. */
  if (parallel->fixedWorkers && parallel->counts.workersStarted >= parallel->workerLimit)
    return false;
  /* An ended worker's thread is past its last look at the record. */
  joinWorker(&worker->thread);
  worker->parallel = parallel;
  worker->countedInBudget = !parallel->fixedWorkers;
  worker->ended.store(false);
  if (worker->countedInBudget && !claimWorkerProcessor()) return false;
  if (!startWorker(&worker->thread, runDecodeWorker, worker)) {
    if (worker->countedInBudget) releaseWorkerProcessor();
    return false;
  }
  ++parallel->counts.workersStarted;
  return true;
}

/* Stops every worker and waits for them: none starts another read or seek,
 * a read in flight is cancelled where the system can, so the wait is for
 * at most the one read each has in flight. */
void joinWorkers(ParallelDecode *parallel) {
  parallel->workersStop.store(true);
  EnterCriticalSection(&parallel->lock);
  parallel->stopAsked = true;
  WakeAllConditionVariable(&parallel->slotFreed);
  LeaveCriticalSection(&parallel->lock);
  for (DecodeWorker &worker : parallel->workers)
    if (worker.thread.thread != nullptr && !worker.ended.load()) cancelWorkerIo(&worker.thread);
  for (DecodeWorker &worker : parallel->workers) joinWorker(&worker.thread);
}

/* The host's thread goes on alone with `decoder`, which stands where the
 * host's position is (after skipping skipBeforeAlone bytes): the workers
 * end. */
void goOnAlone(ParallelDecode *parallel, SiblingPipeline *decoder) {
  /* The workers stop at their next piece or read; the close joins them, so
   * the host does not wait here for threads the scheduler keeps waiting. */
  parallel->workersStop.store(true);
  EnterCriticalSection(&parallel->lock);
  parallel->stopAsked = true;
  for (Slot &slot : parallel->slots) slot.stolen = true;
  WakeAllConditionVariable(&parallel->slotFreed);
  LeaveCriticalSection(&parallel->lock);
  if (parallel->hostDecoder != nullptr && parallel->hostDecoder != decoder)
    closeSiblingPipeline(parallel->hostDecoder);
  /* The host's decoder reads on whatever the workers do. */
  if (decoder != nullptr) setSiblingStopFlag(decoder, nullptr);
  parallel->hostDecoder = decoder;
  parallel->hostDecoderBytePos = parallel->hostBytePos;
  parallel->alone = true;
  ++parallel->counts.decodersHandedOn;
}

/* The last resort, when a decoder that started by a seek does not stand
 * where a linear decode stands (lost data earlier in the file moved every
 * position after it, a seek failed or landed in another copy of the same
 * audio): a new decoder from the stream's start, which decodes and drops
 * what the host already has, then goes on alone. */
void restartFromTheStart(ParallelDecode *parallel) {
  SiblingPipeline *fresh = openSiblingPipeline(parallel->hostPipeline, nullptr);
  if (fresh == nullptr) {
    /* No memory for it: the old one goes on, as near as it can. */
    goOnAlone(parallel, parallel->hostDecoder);
    return;
  }
  goOnAlone(parallel, fresh);
  parallel->skipBeforeAlone = parallel->hostBytePos;
  ++parallel->counts.restartsFromStart;
}

/* Where a join fails at the host's position (a decoder that started by a
 * seek does not stand where a linear decode stands, or cannot be put
 * there): the host goes on alone with a decoder that got there through
 * segments it delivered, each checked at its join. That is the decoder the
 * worker kept at the end of the segment just delivered, or the host's own
 * where it delivered that segment itself. Where neither stands there, it
 * begins anew from the stream's start. A file cut short while it is read
 * thus ends where the decoder that met the new end stops, as on one
 * thread, and not at the join. */
void goOnFromTheJoin(ParallelDecode *parallel, bool hostDecoderThere) {
  SiblingPipeline *there = nullptr;
  EnterCriticalSection(&parallel->lock);
  for (Slot &slot : parallel->slots) {
    if (slot.endDecoder == nullptr || !slot.hostChecked || slot.stolen) continue;
    if ((slot.segment + 1) * parallel->segmentBytes != parallel->hostBytePos) continue;
    there = slot.endDecoder;
    slot.endDecoder = nullptr;
  }
  LeaveCriticalSection(&parallel->lock);
  if (there == nullptr && hostDecoderThere) there = parallel->hostDecoder;
  if (there == nullptr) {
    restartFromTheStart(parallel);
    return;
  }
  goOnAlone(parallel, there);
}

/* Keeps the last overlapBytes of what the host was given. */
void rememberDelivered(ParallelDecode *parallel, const unsigned char *bytes, int64_t count) {
  const int64_t capacity = parallel->overlapBytes;
  if (count >= capacity) {
    memcpy(parallel->recent, bytes + count - capacity, static_cast<size_t>(capacity));
    parallel->recentFilled = capacity;
    return;
  }
  int64_t kept =
      parallel->recentFilled + count > capacity ? capacity - count : parallel->recentFilled;
  memmove(parallel->recent, parallel->recent + parallel->recentFilled - kept,
          static_cast<size_t>(kept));
  memcpy(parallel->recent + kept, bytes, static_cast<size_t>(count));
  parallel->recentFilled = kept + count;
}

/* Whether a decoder that has `bytes`, the stream's bytes up to the host's
 * position, and stands at `landmark` there, is where a linear decode is:
 * its last min(available, overlap) bytes are what the host was given, and
 * it stands where the decoder that delivered them stood. */
bool matchesDelivered(const ParallelDecode *parallel, const unsigned char *bytesEndingAtHost,
                      int64_t available, int64_t landmark) {
  if (landmark == unknownLandmark || landmark != parallel->hostLandmark) return false;
  int64_t compared = available < parallel->recentFilled ? available : parallel->recentFilled;
  int64_t needed = parallel->hostBytePos < parallel->overlapBytes ? parallel->hostBytePos
                                                                  : parallel->overlapBytes;
  if (compared < needed) return false;
  return memcmp(bytesEndingAtHost - compared, parallel->recent + parallel->recentFilled - compared,
                static_cast<size_t>(compared)) == 0;
}

/* Puts the host's decoder at the host's position: a seek to overlapFrames
 * before it, and the frames up to it decoded and compared with what the
 * host has. False when it cannot be put there (a failed seek, a read
 * error, a mismatch): then the host has gone on alone from the start, so
 * that a failed seek never ends the stream. */
bool positionHostDecoder(ParallelDecode *parallel) {
  SiblingPipeline *decoder = parallel->hostDecoder;
  const int32_t frameBytes = parallel->frameBytes;
  int64_t frame = parallel->hostBytePos / frameBytes - overlapFrames;
  if (frame < 0) frame = 0;
  if (!seekPipeline(&decoder->pipeline, frame) ||
      !onPlan(decoder, frame * frameBytes, frameBytes)) {
    parallel->hostDecoderBytePos = -1;
    goOnFromTheJoin(parallel, false);
    return false;
  }
  parallel->hostDecoderBytePos = frame * frameBytes;
  int32_t lead = static_cast<int32_t>(parallel->hostBytePos - parallel->hostDecoderBytePos);
  unsigned char *led = parallel->lead;
  int32_t got = readPipeline(&decoder->pipeline, led, lead);
  parallel->hostDecoderBytePos += got;
  if (got < lead ||
      !matchesDelivered(parallel, led + lead, lead, pipelineLandmark(&decoder->pipeline))) {
    goOnFromTheJoin(parallel, false);
    return false;
  }
  return true;
}

/* The host decodes up to `limit` bytes at its position itself; returns
 * the bytes delivered, fewer at the end of the stream or on an error, or
 * when it has gone on alone (the caller then reads on alone). */
int32_t decodeOnHost(ParallelDecode *parallel, unsigned char *destination, int32_t limit) {
  if (parallel->hostDecoderBytePos != parallel->hostBytePos && !positionHostDecoder(parallel))
    return 0;
  SiblingPipeline *decoder = parallel->hostDecoder;
  int32_t got = readPipeline(&decoder->pipeline, destination, limit);
  parallel->hostDecoderBytePos += got;
  parallel->hostBytePos += got;
  parallel->hostLandmark = pipelineLandmark(&decoder->pipeline);
  parallel->hostLink = decoder->pipeline.link;
  rememberDelivered(parallel, destination, got);
  /* Off the plan (lost data, for instance): what was delivered is the
   * linear decode's, but later segments would not be; go on alone. */
  if (!onPlan(decoder, parallel->hostDecoderBytePos, parallel->frameBytes))
    goOnAlone(parallel, decoder);
  return got;
}

/* Reads on alone, first dropping what a restarted decoder must skip. */
int32_t readAlone(ParallelDecode *parallel, unsigned char *destination, int32_t byteCount) {
  while (parallel->skipBeforeAlone > 0) {
    unsigned char dropped[discardBytes];
    int32_t ask = parallel->skipBeforeAlone < discardBytes
                      ? static_cast<int32_t>(parallel->skipBeforeAlone)
                      : discardBytes;
    int32_t got = readPipeline(&parallel->hostDecoder->pipeline, dropped, ask);
    parallel->skipBeforeAlone -= got;
    if (got < ask) return 0;
  }
  int32_t got = readPipeline(&parallel->hostDecoder->pipeline, destination, byteCount);
  parallel->hostBytePos += got;
  parallel->hostDecoderBytePos += got;
  return got;
}

/* Workers started and not yet ended. */
int32_t runningWorkers(const ParallelDecode *parallel) {
  int32_t running = 0;
  for (int32_t i = 0; i < parallel->workerLimit; ++i) {
    const DecodeWorker *worker = &parallel->workers[i];
    if (worker->thread.thread != nullptr && !worker->ended.load()) ++running;
  }
  return running;
}

/* The host tries for more workers at most once a segment, where it has
 * caught up with the workers (it decodes itself, or waits): as many more
 * as run, or one where none does, so a host that reads faster than its
 * workers has them all within a few segments (one more a segment took
 * the first five segments of a 4-minute file to ramp up), and one that
 * ended for the budget may come back. */
void growWorkers(ParallelDecode *parallel, int64_t segment) {
  if (parallel->fixedWorkers || segment == parallel->lastGrowthSegment) return;
  parallel->lastGrowthSegment = segment;
  const int32_t running = runningWorkers(parallel);
  for (int32_t started = 0; started < (running > 0 ? running : 1); ++started)
    if (!startOneWorker(parallel)) return;
}

/* Under the lock: the host waits for the worker of `slot`, which holds
 * `segment`, until the segment is done or the worker has stopped, or has
 * made no progress for hostStallCheckMs. */
void waitForWorker(ParallelDecode *parallel, Slot *slot, int64_t segment) {
  const int64_t wholeSlot = (segment + 1) * parallel->segmentBytes - slot->startByte;
  const int64_t piece = workerPieceBytes;
  auto waiting = [&] {
    return slot->segment == segment && slot->state == slotWorking && !slot->stolen &&
           !slot->handedOn && slot->doneBytes < wholeSlot;
  };
  for (int look = 0;
       look < hostLooks && waiting() && wholeSlot - slot->doneBytes <= hostLooksForPieces * piece;
       ++look) {
    LeaveCriticalSection(&parallel->lock);
    for (int pause = 0; pause < hostLookPauses; ++pause) pauseProcessor();
    EnterCriticalSection(&parallel->lock);
  }
  parallel->hostWaitSegment = segment;
  parallel->hostWaitBytes = wholeSlot;
  int64_t seen = slot->doneBytes;
  while (waiting()) {
    BOOL woken = SleepConditionVariableCS(&parallel->hostWake, &parallel->lock, hostStallCheckMs);
    if (!woken && slot->doneBytes == seen) break;
    seen = slot->doneBytes;
  }
  parallel->hostWaitSegment = -1;
}

/* readInParallel's loop over the segments. */
int32_t readSegments(ParallelDecode *parallel, unsigned char *destination, int32_t byteCount) {
  int32_t delivered = 0;
  while (delivered < byteCount) {
    if (parallel->alone)
      return delivered + readAlone(parallel, destination + delivered, byteCount - delivered);
    int32_t wanted = byteCount - delivered;
    int64_t segment = parallel->hostBytePos / parallel->segmentBytes;
    if (segment > parallel->segmentCount - 1) segment = parallel->segmentCount - 1;
    const bool last = segment == parallel->segmentCount - 1;
    Slot *slot = &parallel->slots[segment % slotCount];

    enum { fromSlot, fromHost, handOn } source = fromHost;
    int64_t offset = 0;
    int64_t ready = 0;
    int64_t readyLandmark = unknownLandmark;
    int32_t readyLinkRuns = 0;
    int64_t joinLandmark = unknownLandmark;
    bool mustWait = false;
    EnterCriticalSection(&parallel->lock);
    if (segment > parallel->hostSegment) {
      /* Each segment the host leaves frees one slot, which one waiting
       * worker can take: waking them all would send the others back to
       * sleep through the lock. */
      for (int64_t left = parallel->hostSegment; left < segment; ++left)
        WakeConditionVariable(&parallel->slotFreed);
      parallel->hostSegment = segment;
    }
    releaseCheckedJoins(parallel);
    if (slot->segment == segment && !slot->stolen) {
      offset = parallel->hostBytePos - slot->startByte;
      ready = slot->doneBytes - offset;
      mustWait = ready <= 0 && !slot->handedOn && slot->state == slotWorking;
    } else if (segment >= parallel->nextUnclaimed) {
      parallel->nextUnclaimed = segment + 1;
    }
    LeaveCriticalSection(&parallel->lock);
    /* The host has caught up with the workers: one more may pay. */
    if (mustWait) growWorkers(parallel, segment);

    EnterCriticalSection(&parallel->lock);
    if (slot->segment == segment && !slot->stolen) {
      /* Nothing ready at the host's position: it waits for the worker's
       * segment, or decodes on itself where the worker makes no progress
       * (a stalled read, a busy machine). */
      if (mustWait) waitForWorker(parallel, slot, segment);
      ready = slot->doneBytes - offset;
      readyLandmark = slot->doneLandmark;
      readyLinkRuns = slot->publishedLinkRuns;
      joinLandmark = slot->joinLandmark;
      if (ready > 0 || slot->handedOn) {
        source = ready > 0 ? fromSlot : handOn;
      } else {
        slot->stolen = true;
      }
    }
    LeaveCriticalSection(&parallel->lock);

    if (source != fromHost && !slot->hostChecked) {
      /* The worker's decoder started by a seek: what it decoded before the
       * host's position must be what the host got there, and it must have
       * stood where the decoder that delivered that stood. */
      if (!matchesDelivered(parallel, slot->buffer + offset, offset, joinLandmark)) {
        goOnFromTheJoin(parallel, parallel->hostDecoderBytePos == parallel->hostBytePos);
        continue;
      }
      slot->hostChecked = true;
    }
    if (source == fromSlot) {
      int32_t amount = ready < wanted ? static_cast<int32_t>(ready) : wanted;
      memcpy(destination + delivered, slot->buffer + offset, amount);
      rememberDelivered(parallel, destination + delivered, amount);
      parallel->hostBytePos += amount;
      parallel->hostLandmark = amount == ready ? readyLandmark : unknownLandmark;
      parallel->hostLink = linkOfSlotByte(slot, readyLinkRuns, offset + amount - 1);
      parallel->counts.bytesFromWorkers += amount;
      delivered += amount;
      continue;
    }
    if (source == handOn) {
      SiblingPipeline *decoder = slot->handedDecoder;
      slot->handedDecoder = nullptr;
      slot->handedOn = false;
      goOnAlone(parallel, decoder);
      continue;
    }
    if (segment != parallel->lastOwnSegment) {
      parallel->lastOwnSegment = segment;
      ++parallel->counts.segmentsByHost;
      if (segment > 0) growWorkers(parallel, segment);
    }
    int64_t toSegmentEnd = (segment + 1) * parallel->segmentBytes - parallel->hostBytePos;
    int32_t limit = last || toSegmentEnd >= wanted ? wanted : static_cast<int32_t>(toSegmentEnd);
    int32_t got = decodeOnHost(parallel, destination + delivered, limit);
    delivered += got;
    if (parallel->alone) continue;
    if (got < limit) return delivered;
  }
  return delivered;
}

} // namespace

ParallelDecode *startParallelDecode(const ParallelDecodeInput &input) {
  const int64_t totalFrames = input.plannedFrames;
  if (totalFrames <= 0) return nullptr;
  const int32_t frameBytes = input.hostPipeline->channels * static_cast<int32_t>(sizeof(float));
  const int32_t fixed = workersForTesting.load();
  const int32_t testFrames = segmentFramesForTesting.load();
  int64_t segmentFrames = testFrames > 0 ? testFrames : targetSegmentBytes / frameBytes;
  /* Segments much longer than the overlap, or the seeks do not pay. */
  if (segmentFrames < 4 * overlapFrames) return nullptr;
  int64_t segments = (totalFrames + segmentFrames - 1) / segmentFrames;
  if (segments < (testFrames > 0 ? minimumSegmentsForTesting : minimumSegments)) return nullptr;
  /* The budget counts this reader's own thread: a spare processor means
   * at least two. */
  if (fixed == 0 && !workerProcessorSpare()) return nullptr;

  ParallelDecode *parallel =
      static_cast<ParallelDecode *>(LocalAlloc(LMEM_ZEROINIT, sizeof(ParallelDecode)));
  if (parallel == nullptr) return nullptr;
  parallel->hostPipeline = input.hostPipeline;
  parallel->deliveredLink = input.deliveredLink;
  parallel->hostLink = input.hostPipeline->link;
  parallel->frameBytes = frameBytes;
  parallel->segmentBytes = segmentFrames * frameBytes;
  parallel->overlapBytes = static_cast<int64_t>(overlapFrames) * frameBytes;
  parallel->slotBytes = parallel->segmentBytes + parallel->overlapBytes;
  parallel->recent = static_cast<unsigned char *>(
      LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(parallel->overlapBytes)));
  parallel->lead = static_cast<unsigned char *>(
      LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(parallel->overlapBytes + frameBytes)));
  parallel->segmentCount = segments;
  parallel->fixedWorkers = fixed > 0;
  parallel->workerLimit =
      fixed > 0 ? (fixed < maxDecodeWorkers ? fixed : maxDecodeWorkers) : maxDecodeWorkers;
  parallel->workersStop.store(false);
  parallel->lastOwnSegment = -1;
  parallel->lastGrowthSegment = -1;
  parallel->hostWaitSegment = -1;
  parallel->hostLandmark = unknownLandmark;
  for (Slot &slot : parallel->slots) slot.segment = -1;
  /* Held for a few bookkeeping instructions only: a thread that finds it
   * taken spins a little rather than sleep in the kernel. */
  InitializeCriticalSectionAndSpinCount(&parallel->lock, lockSpins);
  InitializeConditionVariable(&parallel->slotFreed);
  InitializeConditionVariable(&parallel->hostWake);
  parallel->hostDecoder = openSiblingPipeline(input.hostPipeline, nullptr);
  /* The host takes the first segment itself: a worker starts on the next. */
  parallel->nextUnclaimed = 1;
  parallel->budget.lock = &parallel->lock;
  parallel->budget.wake = &parallel->slotFreed;
  listenToBudget(&parallel->budget);
  bool started = parallel->recent != nullptr && parallel->lead != nullptr &&
                 parallel->hostDecoder != nullptr && startOneWorker(parallel);
  if (!started) {
    stopListeningToBudget(&parallel->budget);
    if (parallel->hostDecoder != nullptr) closeSiblingPipeline(parallel->hostDecoder);
    if (parallel->recent != nullptr) LocalFree(parallel->recent);
    if (parallel->lead != nullptr) LocalFree(parallel->lead);
    DeleteCriticalSection(&parallel->lock);
    LocalFree(parallel);
    return nullptr;
  }
  if (parallel->fixedWorkers)
    while (startOneWorker(parallel)) {
    }
  return parallel;
}

int32_t readInParallel(ParallelDecode *parallel, unsigned char *destination, int32_t byteCount) {
  int32_t delivered = readSegments(parallel, destination, byteCount);
  *parallel->deliveredLink =
      parallel->alone ? parallel->hostDecoder->pipeline.link : parallel->hostLink;
  return delivered;
}

void stopParallelDecode(ParallelDecode *parallel) {
  joinWorkers(parallel);
  stopListeningToBudget(&parallel->budget);
  for (int32_t i = 0; i < parallel->spareCount; ++i) closeSiblingPipeline(parallel->spares[i]);
  for (Slot &slot : parallel->slots) {
    if (slot.handedDecoder != nullptr) closeSiblingPipeline(slot.handedDecoder);
    if (slot.endDecoder != nullptr) closeSiblingPipeline(slot.endDecoder);
    if (slot.buffer != nullptr) LocalFree(slot.buffer);
  }
  if (parallel->hostDecoder != nullptr) closeSiblingPipeline(parallel->hostDecoder);
  LocalFree(parallel->recent);
  LocalFree(parallel->lead);
  DeleteCriticalSection(&parallel->lock);
  LocalFree(parallel);
}

void setParallelDecodeForTesting(int32_t workers, int32_t segmentFrames) {
  workersForTesting.store(workers);
  segmentFramesForTesting.store(segmentFrames);
}

ParallelDecodeCounts parallelCounts(const ParallelDecode *parallel) { return parallel->counts; }
