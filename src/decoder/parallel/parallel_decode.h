/*
 * One file decoded on several threads, with the bytes of one-thread
 * decoding.
 *
 * The decoded stream is cut into segments of targetSegmentBytes of floats
 * (parallel_decode.cpp). Workers each open a decoder of their own on the
 * reader's handle (reading at their own offsets), seek it to overlapFrames
 * before the next segment nobody has taken (the source's seek, which
 * delivers the frames a linear decode delivers from there) and decode that
 * segment into a slot of a small ring, recording which link each run of its
 * bytes came from. The host's reads take the segments in order: what a
 * worker has decoded of a segment is copied from its slot, and the link of
 * the last frame taken is the reader's delivered link, as on one thread;
 * where the host has caught up with a worker it sleeps until the worker's
 * segment is done, and where the worker makes no progress (a stalled read,
 * a busy machine) the host's thread decodes the rest of the segment with a
 * decoder of its own, and the worker of that segment stops. A busy machine
 * thus decodes at the speed of one thread: whatever the workers got done
 * is a gain.
 *
 * A decoder that started by a seek is used only where it joins what the
 * host already has: its overlapFrames before the join equal what the host
 * got, and it stands at the same landmark in the file (pipelineLandmark) as
 * the decoder that delivered those frames, which a seek into another copy
 * of the same audio does not. Every decoder also checks after each piece
 * that the library's position agrees with the frames it delivered. Where
 * a check fails (lost or damaged pages, a read error, a failed seek,
 * granule positions that do not count the frames), everything up to there
 * is still the linear decode's; from there on the host's thread goes on
 * alone, with the decoder that got there through segments checked at their
 * joins (the one that delivered the host's last frames: each worker keeps
 * the decoder that ended its segment until the host is past the next join)
 * or, where none did, with a new one from the stream's start, so a fault
 * reaches the host where and as it does with one thread, a failed seek
 * never ends the stream, and a file cut short while it is read ends where
 * the decoder that meets the new end stops, as on one thread. The
 * last segment ends that way too, so what a linear decode gives beyond the
 * library's plan comes as well.
 *
 * Workers start only where they pay: a file the reader plans for siblings
 * (framesPlannedForSiblings: seekable Ogg Vorbis whose links all have the
 * reader's rate and channel count, or one FLAC stream whose seeks the
 * survey found nothing to mislead) of at least two segments, and a
 * processor spare in the module's budget (worker_threads.h). Each decoder
 * is a decode pipeline over a source of its own (sibling_pipeline.h), so
 * its bytes come through the same stages (decode_pipeline.h) as one
 * thread's. Of the reader's pipeline only the plan and the original of the
 * siblings are taken; the host's thread decodes with a sibling as well.
 * The first read starts one worker; at most once a segment, where the
 * host's thread has caught up with the workers, as many more start as run
 * (one, two, four...), up to five, so a host that reads slowly has no more
 * workers than it uses. A worker ends when the budget is overcommitted by
 * readers or writers opened after it (each such open wakes the idle ones);
 * workers come back when it has room again. Idle workers sleep until
 * woken.
 *
 * No lock is held across I/O or decoding: the lock guards the segments'
 * bookkeeping only, and each decoder reads the handle at an offset of its
 * own. The reader's own decoder is left untouched from the first read on,
 * so the size and description queries read it at once. The close stops
 * the workers' reads and cancels one in flight where it can.
 */
#ifndef OGGVORBIS_FLT_PARALLEL_DECODE_H
#define OGGVORBIS_FLT_PARALLEL_DECODE_H

#include <stdint.h>

struct DecodePipeline;
struct ParallelDecode;

/* What parallel decoding takes of the reader. */
struct ParallelDecodeInput {
  DecodePipeline *hostPipeline; /* the reader's own: the original of every sibling pipeline,
                                   neither read from nor moved from the start on */
  int64_t plannedFrames;        /* framesPlannedForSiblings(hostPipeline), > 0 */
  int32_t *deliveredLink;       /* the reader's: set after each host read to the link of the
                                   last frame delivered */
};

/* At the reader's first read: the parallel decoding of its file with its
 * first worker started, or null when it does not pay or cannot be had
 * (the reader then decodes alone). Owned by the reader until
 * stopParallelDecode, which comes before the host pipeline's close. */
ParallelDecode *startParallelDecode(const ParallelDecodeInput &input);

/* The host's read of byteCount (> 0) bytes; as readPipeline. */
int32_t readInParallel(ParallelDecode *parallel, unsigned char *destination, int32_t byteCount);

/* Stops and joins every worker and frees everything. */
void stopParallelDecode(ParallelDecode *parallel);

/* Tests only: readers opened from now on decode with exactly `workers`
 * workers from their first read, whatever the budget and the host's pace,
 * in segments of segmentFrames frames, for files of any length of at least
 * two segments; 0, 0 goes back to the rules above. */
void setParallelDecodeForTesting(int32_t workers, int32_t segmentFrames);

/* What a parallel decoding has done so far. */
struct ParallelDecodeCounts {
  int32_t workersStarted;    /* worker threads started */
  int64_t bytesFromWorkers;  /* bytes the host copied from the workers' slots */
  int32_t segmentsByHost;    /* segments the host's thread decoded itself, in part or whole */
  int32_t decodersHandedOn;  /* times the host went on alone with a decoder off the plan */
  int32_t restartsFromStart; /* times a seeked decoder did not match and the host began anew */
};
ParallelDecodeCounts parallelCounts(const ParallelDecode *parallel);

#endif
