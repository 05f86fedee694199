/*
 * The flow that encode and decode share, and the owner of every job's
 * life: the IN OUT form and the -o DIR form of the command line, the
 * output checks made before anything is written, the jobs on worker
 * threads, and for each job the one conversion loop (runJob in
 * batch.cpp): the output begun, abandoned unless committed, the
 * interruption looked for between blocks, the progress line, and every
 * message, one line per file as soon as that file ends (above the
 * progress line), and the closing summary after a failure or an
 * interruption. Each command brings only its open, pump and report (a
 * Conversion).
 */
#ifndef FLTHOST_BATCH_H
#define FLTHOST_BATCH_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "output_file.h"

/* What every batch command takes besides its own options. */
struct BatchOptions {
  std::string outputFolder;       /* -o DIR; empty for the IN OUT form */
  int jobs = 0;                   /* -j N; 0: one per processor the process may use */
  bool quiet = false;             /* -Q: nothing but errors and warnings */
  bool force = false;             /* -f: write a binary stream onto a terminal all the same */
  std::vector<std::string> paths; /* the arguments that are not options, in order */
};

/* What takeBatchArgument made of one argument. */
enum BatchArgument {
  batchArgumentTaken,  /* it (and its value) went into the options */
  batchArgumentRefused /* the usage error is printed */
};

/* Takes argv[*index], which the command did not know as one of its own:
 * -o, -j, -Q, -f, or a path; anything else starting with '-' is an
 * unknown option. *index moves past a value. command is "flthost
 * encode". */
BatchArgument takeBatchArgument(const char *command, const OptionArgument &option, int argc,
                                char **argv, int *index, BatchOptions *options);

/* One conversion of the batch. */
struct BatchJob {
  std::string input;          /* as the user wrote it; "-": standard input */
  std::string output;         /* as the user wrote it, or DIR/NAME.EXT; "-": standard output */
  bool inputIsStream = false; /* standard input, or a pipe or device by name: read once, front
                                 to back (namesInputStream) */
};

/* The jobs of a command line: checks the form (two paths, or -o and at
 * least one input), names each output (DIR/NAME + extension), and refuses
 * two inputs with one output, standard input or output in the -o form,
 * binary output onto a terminal (unless -f), outputs that would destroy a
 * file (an input, standard input's file, a device, a folder), names that
 * Windows reads as another, and a folder that cannot be made. False with
 * the message printed and *status set. nouns are "IN.wav OUT.ogg" and
 * "IN.wav" for the usage line. */
bool planBatch(const char *command, const BatchOptions &options, const char *extension,
               const char *formNouns, const char *inputNoun, std::vector<BatchJob> *jobs,
               int *status);

/* Which name a failure's message begins with. */
enum FailedSide {
  failedReading, /* the input's */
  failedWriting  /* the output's */
};

/* Why a step of a conversion failed. text names no file: the batch puts
 * the name in front. Left empty for a write that failed, it becomes the
 * text the two commands share ("writing the file failed"). */
struct StepError {
  FailedSide side = failedReading;
  std::string text;
};

/* How one step of the pump went. */
enum PumpOutcome {
  pumpMore,  /* a block went through; there is more */
  pumpEnded, /* the input is used up: everything is written but what finish writes */
  pumpFailed /* *error says why */
};

/* One step of the pump, for the progress line too. */
struct PumpStep {
  PumpOutcome outcome = pumpMore;
  int64_t done = 0;        /* units of the conversion's size finished so far */
  double audioSeconds = 0; /* seconds of audio this step moved */
};

/* A command's side of one job: its open, pump and report. Made by the
 * command for the job, nothing opened yet, and owned by the batch, which
 * calls the steps in this order and stops at the first that fails or at
 * an interruption:
 *   openInput    the input (a file, standard input, a pipe by name), and
 *                what it holds;
 *                (the batch begins the output: its temporary file)
 *   openOutput   the writer on the begun output (OutputFile::temporaryPath,
 *                or standard output);
 *   pump         one block at a time until pumpEnded; the batch looks for
 *                an interruption before each;
 *   finish       the rest written, every handle closed, before the commit;
 *                (the batch commits the output)
 *   report       the line for the finished file.
 * The destructor closes whatever the steps opened (the module's handle,
 * the input, a relay) on every path, before the batch abandons the
 * output; for an output that was not finished it first makes sure that
 * nothing more reaches it. */
class Conversion {
 public:
  virtual ~Conversion() {}
  virtual bool openInput(StepError *error) = 0;
  /* After openInput: the units that the pump's done counts up to; 0 when
   * not known. */
  virtual int64_t size() const = 0;
  virtual bool openOutput(OutputFile *output, StepError *error) = 0;
  virtual PumpStep pump(StepError *error) = 0;
  virtual bool finish(StepError *error) = 0;
  /* "IN -> OUT..." */
  virtual std::string report() const = 0;
  /* About the input, each line without the input's name; asked once the
   * job has ended, whatever its outcome (some are known only then). */
  virtual std::vector<std::string> warnings() const = 0;
};

/* What a command hands the batch. */
struct BatchCommand {
  const char *name = nullptr;          /* "flthost decode" */
  const char *progressLabel = nullptr; /* "decoding" */
  /* The conversion of one job, nothing opened yet. */
  std::function<std::unique_ptr<Conversion>(const BatchJob &job)> makeConversion;
};

/* Runs every job on the worker threads (-j), one conversion loop each,
 * shows the progress line, prints each file's lines when it ends (the
 * report to standard output, or to standard error when the output is
 * standard output; nothing but warnings and errors when quiet), and the
 * summary of a failed batch or of an interruption. Returns the exit
 * status. */
int runBatch(const BatchCommand &command, const BatchOptions &options,
             const std::vector<BatchJob> &jobs);

/* How an input is named in messages: "standard input" for "-", else as
 * written. */
std::string inputNameInMessages(const std::string &input);

#endif
