/*
 * One progress line on the console for a whole run (one file or a batch),
 * drawn only when standard error is a terminal (never into a log or a
 * pipe): percent, elapsed time, time remaining and speed as a multiple of
 * real time, and for a batch the files done of the total. Redrawn at most
 * every redrawMilliseconds, each time in one write.
 *
 * Not thread-safe: callers that share a bar hold their own lock.
 */
#ifndef OVF_HOSTLIB_PROGRESS_BAR_H
#define OVF_HOSTLIB_PROGRESS_BAR_H

#include <stdint.h>
#include <string>

enum { redrawMilliseconds = 100 };

struct ProgressBar {
  std::string label;         /* shown first: "encoding", "decoding" */
  int64_t total = 0;         /* units of work in all; 0 when unknown */
  int64_t done = 0;          /* units finished so far */
  double audioSeconds = 0;   /* seconds of audio finished, for the speed */
  int fileCount = 0;         /* files in the run; the count is shown when more than one */
  int filesDone = 0;         /* files finished (converted or failed) */
  bool enabled = false;      /* standard error is a console and the caller wants the line */
  uint64_t startMillis = 0;  /* clock at the start */
  uint64_t drawnMillis = 0;  /* clock at the last redraw */
  bool drawnOnce = false;    /* something is on the line */
  size_t drawnLength = 0;    /* characters of the line drawn last */
};

/* Starts a bar for fileCount files and total units (0: unknown, then only
 * the speed and time are shown). wanted false (--quiet) keeps it hidden. */
void startProgress(ProgressBar *bar, const std::string &label, int64_t total, int fileCount,
                   bool wanted);
/* Adds finished work: units towards the total and seconds of audio. */
void advanceProgress(ProgressBar *bar, int64_t units, double audioSeconds);
/* One more file finished. */
void finishFileProgress(ProgressBar *bar);
/* Clears the line so that other output can be printed; the next advance
 * draws it again. */
void clearProgressLine(ProgressBar *bar);
/* Clears the bar's line for good. */
void finishProgress(ProgressBar *bar);

/* The line drawn for the bar's state after elapsedSeconds, without the
 * carriage return (for tests). */
std::string progressLineText(const ProgressBar &bar, double elapsedSeconds);

#endif
