/*
 * A second thread for one encoder: while the encoder's own thread (the
 * host's, inside WriteFilterOutput) analyses one channel of a block, the
 * worker analyses the other (transforms, masks and floor fits, and under
 * VBR the quantization before the coupling), and under bitrate management
 * the two share the coding of the block's fifteen packet candidates. libvorbis hands the
 * jobs of each phase of a block's analysis to the writer's runner and
 * goes on once both threads are done with them (the barrier); every job
 * is computed by the same code on either thread, so the stream does not
 * change.
 *
 * A worker exists only while its stream is being encoded: attached when the
 * encoder is set up, its thread started by the first block that may use it,
 * and stopped and joined when the stream ends, fails or is closed, or when
 * the open fails. Encoders are counted while attached: when more of them
 * run in the process than there are processors to spare, a block runs its
 * channels in turn on the encoder's own thread, and the worker, if there is
 * one, sleeps.
 */
#ifndef OGGVORBIS_FLT_CHANNEL_WORKER_H
#define OGGVORBIS_FLT_CHANNEL_WORKER_H

#include <windows.h>
#include <stdint.h>

#include <atomic>

#include <vorbis/codec.h>

/* Part of OggWriter, so it starts zero-filled, which is the detached
 * state. Written by the encoder's thread except where said. */
struct ChannelWorker {
  HANDLE thread;      /* the worker thread; null until a block first uses it */
  CRITICAL_SECTION sleepLock;     /* held by a side going to sleep, and by the
                                     other side just before it wakes it; these
                                     three are set up while the thread lives */
  CONDITION_VARIABLE wakeWorker;  /* a phase was posted while the worker slept */
  CONDITION_VARIABLE wakeEncoder; /* the phase finished while the encoder slept */
  HMODULE module;     /* the module, held loaded by the thread while it lives */
  std::atomic<int32_t> jobsPosted;    /* number of the phase posted last */
  std::atomic<uint32_t> claims;       /* that phase's number and its next untaken
                                         job (see runClaimedJobs) */
  std::atomic<int32_t> jobsDone;      /* jobs of that phase finished, by either thread */
  std::atomic<int32_t> workerAsleep;  /* 1 while the worker sleeps on wakeWorker (worker writes) */
  std::atomic<int32_t> encoderAsleep; /* 1 while the encoder sleeps on wakeEncoder */
  std::atomic<int32_t> stopRequested; /* 1: the worker is to end */
  vorbis_analysis_job job; /* the phase posted last: its job function */
  void *jobArg;            /* its argument */
  int32_t processors;     /* processors the process may run on, at the open */
  int32_t attached;       /* 1 from attachChannelWorker to detachChannelWorker:
                             counted among the live encoders */
  int32_t budgeted;       /* 1 while it holds a processor of the module's budget */
  int32_t threadFailed;   /* 1 once the thread could not be started: the rest
                             of the stream runs without it */
};

/* Counts the encoder as live and, on more than one processor, makes it
 * hand its analysis jobs to the worker's runner. 0 on success; on failure
 * nothing is attached. */
int attachChannelWorker(ChannelWorker *worker, vorbis_dsp_state *dspState);

/* Stops and joins the thread, releases its lock and stops counting the
 * encoder; from then on the encoder's blocks run on its own thread only.
 * Safe on a zero-filled or already detached worker. */
void detachChannelWorker(ChannelWorker *worker);

/* Encoders attached in the process now. */
int32_t liveEncoderCount();

#endif
