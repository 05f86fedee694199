/*
 * The flow that encode and decode share: the IN OUT form and the -o DIR
 * form of the command line, the output checks made before anything is
 * written, the jobs on worker threads, one line per file as soon as that
 * file ends (above the progress line), and the closing summary after a
 * failure or an interruption. Each command brings only its conversion.
 */
#ifndef FLTHOST_BATCH_H
#define FLTHOST_BATCH_H

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "command_line.h"
#include "output_file.h"
#include "progress_bar.h"

/* What every batch command takes besides its own options. */
struct BatchOptions {
  std::string outputFolder;       /* -o DIR; empty for the IN OUT form */
  int jobs = 0;                   /* -j N; 0: one per processor the process may use */
  bool quiet = false;             /* -Q: nothing but errors and warnings */
  std::vector<std::string> paths; /* the arguments that are not options, in order */
};

/* What takeBatchArgument made of one argument. */
enum BatchArgument {
  batchArgumentTaken,  /* it (and its value) went into the options */
  batchArgumentRefused /* the usage error is printed */
};

/* Takes argv[*index], which the command did not know as one of its own:
 * -o, -j, -Q, or a path; anything else starting with '-' is an unknown
 * option. *index moves past a value. command is "flthost encode". */
BatchArgument takeBatchArgument(const char *command, const OptionArgument &option, int argc,
                                char **argv, int *index, BatchOptions *options);

/* One conversion of the batch. */
struct BatchJob {
  std::string input;  /* as the user wrote it; "-": standard input */
  std::string output; /* as the user wrote it, or DIR/NAME.EXT; "-": standard output */
};

/* How one conversion ended. */
enum JobOutcome { jobDone, jobFailed, jobInterrupted, jobNotStarted };

/* What a conversion tells the batch, filled by the command's conversion. */
struct JobResult {
  JobOutcome outcome = jobFailed;
  std::string report;  /* jobDone: the line for standard output ("IN -> OUT...") */
  std::string warning; /* about the input, "IN: warning: ..."; may be empty */
  std::string error;   /* jobFailed and jobInterrupted: one line, without the command's name */
};

/* The jobs of a command line: checks the form (two paths, or -o and at
 * least one input), names each output (DIR/NAME + extension), and refuses
 * two inputs with one output, standard input in the -o form, outputs that
 * would destroy a file (an input, a device, a folder) and a folder that
 * cannot be made. False with the message printed and *status set. nouns
 * are "IN.wav OUT.ogg" and "IN.wav" for the usage line. */
bool planBatch(const char *command, const BatchOptions &options, const char *extension,
               const char *formNouns, const char *inputNoun, std::vector<BatchJob> *jobs,
               int *status);

/* Runs convert(index) for every job on the worker threads (-j), prints
 * each file's lines when it ends (report to reports unless quiet; warning
 * and error to standard error), finishes the progress bar, prints the
 * summary of a failed batch or of an interruption, and returns the exit
 * status. The bar was started by the command; convert advances it. */
int runBatch(const char *command, const BatchOptions &options, const std::vector<BatchJob> &jobs,
             ProgressBar *progress, FILE *reports, const std::function<JobResult(int)> &convert);

/* The words for a save that failed after it began: "what[: the disk is
 * full]; nothing was saved[ and the existing file is as it was]" (the
 * last parts not for standard output). */
std::string failedSaveText(const OutputFile &output, const std::string &what);

#endif
