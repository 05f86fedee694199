/*
 * Ctrl-C and its kin. A console control handler (Wine calls it for SIGINT
 * too) marks the run as interrupted; the work loops look at the mark
 * between blocks, stop, and remove the outputs they had in progress.
 * Console windows closing, logoff and shutdown end the process when the
 * handler returns, so for those the handler waits (a few seconds at most)
 * until no output is in progress any more.
 */
#ifndef OVF_HOSTLIB_INTERRUPTION_H
#define OVF_HOSTLIB_INTERRUPTION_H

/* Exit status of a run stopped by Ctrl-C, as shells report SIGINT. */
enum { exitInterrupted = 130 };

/* Installs the console control handler (once; later calls do nothing). */
void catchInterruption();

/* True once Ctrl-C (or Ctrl-Break, a closing console...) has arrived. */
bool interruptionRequested();

/* What the output layer tells the handler: one more, or one fewer, output
 * is being written. */
void noteOutputStarted();
void noteOutputEnded();

#endif
