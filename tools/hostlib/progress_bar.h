/*
 * One progress line on the console for a whole run (one file or a batch),
 * drawn only when standard error is a terminal (never into a log or a
 * pipe): percent, elapsed time, time remaining and speed as a multiple of
 * real time, and for a batch the files done of the total.
 *
 * A thread of the bar's own redraws the line at most every
 * redrawMilliseconds, each time in one write; the threads doing the work
 * only add to its counts and never wait for the console. Every function
 * may be called from any thread.
 */
#ifndef OVF_HOSTLIB_PROGRESS_BAR_H
#define OVF_HOSTLIB_PROGRESS_BAR_H

#include <stdint.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

enum { redrawMilliseconds = 100 };

/* What the line shows. */
struct ProgressState {
  std::string label;       /* shown first: "encoding", "decoding" */
  int64_t total = 0;       /* units of work in all; 0 when unknown */
  int64_t done = 0;        /* units finished so far */
  double audioSeconds = 0; /* seconds of audio finished, for the speed */
  int fileCount = 0;       /* files in the run; the count is shown when more than one */
  int filesDone = 0;       /* files finished (converted or failed) */
};

struct ProgressBar {
  std::mutex lock; /* guards state and stopping, never held while writing */
  ProgressState state;
  bool stopping = false; /* finishProgress was called */
  std::condition_variable wake;
  std::mutex consoleLock;   /* guards drawnLength and every write of the line */
  size_t drawnLength = 0;   /* characters on the line now; 0 when it is clear */
  bool enabled = false;     /* set at the start: standard error is a console and the caller
                               wants the line */
  uint64_t startMillis = 0; /* set at the start */
  size_t columns = 80;      /* set at the start: width of the console; the line stays narrower */
  std::thread drawer;       /* runs while enabled; joined by finishProgress */
};

/* Starts a bar for fileCount files and total units (0: unknown, then only
 * the speed and time are shown). wanted false (--quiet) keeps it hidden.
 * bar must be fresh (not started before). */
void startProgress(ProgressBar *bar, const std::string &label, int64_t total, int fileCount,
                   bool wanted);
/* Sets the units of work in all, once known. */
void setProgressTotal(ProgressBar *bar, int64_t total);
/* Adds finished work: units towards the total and seconds of audio. */
void advanceProgress(ProgressBar *bar, int64_t units, double audioSeconds);
/* One more file finished. */
void finishFileProgress(ProgressBar *bar);
/* Prints one line of UTF-8 (a newline is added, and it goes out through
 * writeText) to stream above the progress line:
 * the line is cleared first and drawn again at the next redraw. */
void printAboveProgress(ProgressBar *bar, FILE *stream, const std::string &line);
/* Stops the drawing and clears the line for good. */
void finishProgress(ProgressBar *bar);

/* The line for that state after elapsedSeconds, without the carriage
 * return. */
std::string progressLineText(const ProgressState &state, double elapsedSeconds);

#endif
