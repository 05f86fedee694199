/*
 * A one-line progress bar on the console, drawn only when standard error is
 * a terminal (never into a log or a pipe).
 */
#ifndef OVF_HOSTLIB_PROGRESS_BAR_H
#define OVF_HOSTLIB_PROGRESS_BAR_H

#include <stdint.h>
#include <string>

struct ProgressBar {
  std::string label;      /* shown before the bar */
  int64_t total = 0;      /* units of work in all; 0 when unknown */
  int64_t done = 0;       /* units finished so far */
  int lastPermille = -1;  /* what was drawn last, to redraw only on change */
  bool enabled = false;   /* standard error is a console */
};

/* Starts a bar; total may be 0 (unknown), then only the count is shown. */
void startProgress(ProgressBar *bar, const std::string &label, int64_t total);
/* Adds to the work done and redraws when the shown value changes. */
void advanceProgress(ProgressBar *bar, int64_t units);
/* Clears the bar's line. */
void finishProgress(ProgressBar *bar);

#endif
