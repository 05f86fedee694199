/*
 * Turns the command line shared by encode and decode into a list of jobs, runs them on worker
 * threads and sums up the result. A command feeds each argument it does not know to
 * takeBatchArgument, hands the filled options to planBatch, and passes the planned jobs to
 * runBatch with its own conversion as a callback. Planning checks the whole list first, so a
 * refused batch converts nothing. While jobs run they share the progress bar and a table of
 * outcomes, which the closing lines count after an interruption.
 */
#include "batch.h"

#include <windows.h>

#include "commands.h"
#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
#include "interruption.h"
#include "parallel_jobs.h"

BatchArgument takeBatchArgument(const char *command, const OptionArgument &option, int argc,
                                char **argv, int *index, BatchOptions *options) {
  const std::string &arg = option.name;
  if (arg == "-Q" || arg == "--quiet") {
    options->quiet = true;
    return batchArgumentTaken;
  }
  if (arg == "-o" || arg == "-j") {
    std::string value;
    if (!takeOptionValue(command, option, argc, argv, index, &value)) return batchArgumentRefused;
    if (arg == "-o") {
      options->outputFolder = value;
      return batchArgumentTaken;
    }
    uint32_t jobs = 0;
    // Zero is refused here because a stored 0 means that no -j was given, which makes runBatch use
    // processorCount(). The upper bound also keeps the later cast to int in range.
    if (!parseUnsignedNumber(value.c_str(), &jobs) || jobs == 0 || jobs > maxParallelJobs) {
      printText(stderr, "%s: -j takes a job count from 1 to %d\n", command, maxParallelJobs);
      return batchArgumentRefused;
    }
    options->jobs = static_cast<int>(jobs);
    return batchArgumentTaken;
  }
  // A lone "-" has size 1, so it falls through to the paths, where it stands for a standard
  // stream.
  if (arg.size() > 1 && arg[0] == '-') {
    printText(stderr, "%s: unknown option %s\n", command, argv[*index]);
    return batchArgumentRefused;
  }
  options->paths.push_back(arg);
  return batchArgumentTaken;
}

namespace {

/* Refuses, before anything is written, outputs that would destroy a file:
 * one of the inputs, a device, a folder... Prints the reason. */
bool outputsAreSafe(const char *command, const std::vector<BatchJob> &jobs) {
  // Two passes: the identities of all inputs are gathered first, so an output is checked against
  // every job's input and not just its own.
  std::vector<FileIdentity> inputs;
  std::vector<bool> inputFound;
  for (const BatchJob &job : jobs) {
    FileIdentity identity;
    DWORD code = 0;
    // A standard stream counts as found, so its job's output is still checked, but it has no
    // identity to add to the list.
    bool found = isStandardStream(job.input) || identityOfPath(job.input, &identity, &code);
    if (found && !isStandardStream(job.input)) inputs.push_back(identity);
    inputFound.push_back(found);
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    const BatchJob &job = jobs[i];
    /* An input that is not there fails in its own job, before its output
     * is touched, with the input's cause (an output named after "*.wav"
     * would only be refused as a name). */
    if (!inputFound[i]) continue;
    std::string error;
    if (!checkOutputPath(job.output, inputs, &error)) {
      printText(stderr, "%s: %s\n", command, error.c_str());
      return false;
    }
  }
  return true;
}

} // namespace

bool planBatch(const char *command, const BatchOptions &options, const char *extension,
               const char *formNouns, const char *inputNoun, std::vector<BatchJob> *jobs,
               int *status) {
  // The status starts as a usage error, so the early returns below need not set it; failures of
  // the folder or the output checks replace it with exitFailed.
  jobs->clear();
  *status = exitUsage;
  if (options.outputFolder.empty()) {
    if (options.paths.size() != 2) {
      printText(stderr, "%s: give %s, or -o DIR %s... (see %s --help)\n", command, formNouns,
                inputNoun, command);
      return false;
    }
    jobs->push_back(BatchJob{options.paths[0], options.paths[1]});
  } else {
    if (options.paths.empty()) {
      printText(stderr, "%s: no input files\n", command);
      return false;
    }
    for (const std::string &input : options.paths) {
      if (isStandardStream(input)) {
        printText(stderr, "%s: standard input (-) goes with one output: - OUT\n", command);
        return false;
      }
      BatchJob job{input, outputPathIn(options.outputFolder, input, extension)};
      // Names can meet even when the inputs differ: with -o out, a/x.wav and b/x.wav both become
      // x.ogg in out.
      for (const BatchJob &earlier : *jobs) {
        if (sameOutputPlace(earlier.output, job.output)) {
          printText(stderr, "%s: %s and %s would both be written to %s\n", command,
                    earlier.input.c_str(), input.c_str(), job.output.c_str());
          return false;
        }
      }
      jobs->push_back(job);
    }
    std::string error;
    // Made only after every name has passed, so a usage error leaves no new folder behind.
    if (!ensureOutputFolder(options.outputFolder, &error)) {
      printText(stderr, "%s: %s\n", command, error.c_str());
      *status = exitFailed;
      return false;
    }
  }
  if (!outputsAreSafe(command, *jobs)) {
    *status = exitFailed;
    return false;
  }
  *status = exitOk;
  return true;
}

int runBatch(const char *command, const BatchOptions &options, const std::vector<BatchJob> &jobs,
             ProgressBar *progress, FILE *reports, const std::function<JobResult(int)> &convert) {
  // Jobs that never run keep this starting value and are counted as not started. Each job writes
  // only its own element, and the vector never grows while workers run.
  std::vector<JobOutcome> outcomes(jobs.size(), jobNotStarted);
  const int count = static_cast<int>(jobs.size());
  const int workers = options.jobs > 0 ? options.jobs : processorCount();
  int failures = runParallelJobs(count, workers, [&](int index) {
    if (interruptionRequested()) return false;
    JobResult result = convert(index);
    outcomes[static_cast<size_t>(index)] = result.outcome;
    // The request can arrive between the check above and the conversion's own; such a job prints
    // nothing and does not count as an ended file.
    if (result.outcome == jobNotStarted) return false;
    finishFileProgress(progress);
    /* The lines of a file as soon as it ends, not after the batch. */
    if (!result.warning.empty())
      printAboveProgress(progress, stderr, std::string(command) + ": " + result.warning);
    if (result.outcome == jobDone && !options.quiet)
      printAboveProgress(progress, reports, result.report);
    if (result.outcome != jobDone && !result.error.empty())
      printAboveProgress(progress, stderr, std::string(command) + ": " + result.error);
    return result.outcome == jobDone;
  });
  /* The progress line is cleared for good before the closing lines. */
  finishProgress(progress);
  if (interruptionRequested()) {
    // Jobs that ended as jobFailed are in none of the three counts, so the numbers can add up to
    // less than the batch.
    int finished = 0, stopped = 0, notStarted = 0;
    for (JobOutcome outcome : outcomes) {
      if (outcome == jobDone) ++finished;
      if (outcome == jobInterrupted) ++stopped;
      if (outcome == jobNotStarted) ++notStarted;
    }
    printText(stderr,
              "%s: interrupted: %d file(s) finished, %d stopped and removed, %d not started; no "
              "existing file was changed\n",
              command, finished, stopped, notStarted);
    return exitInterrupted;
  }
  printBatchSummary(command, failures, count);
  return failures == 0 ? exitOk : exitFailed;
}

std::string failedSaveText(const OutputFile &output, const std::string &what) {
  std::string text = what;
  std::string cause = writeFailureCause(output);
  if (!cause.empty()) text += ": " + cause;
  if (isStandardStream(output.path)) return text;
  text += "; nothing was saved";
  // The data went to a temporary file, so a file found under the final name is the one from before
  // this save.
  if (GetFileAttributesW(wideFromUtf8(output.path).c_str()) != INVALID_FILE_ATTRIBUTES)
    text += " and the existing file is as it was";
  return text;
}
