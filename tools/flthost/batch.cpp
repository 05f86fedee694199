#include "batch.h"

#include <windows.h>

#include <algorithm>

#include "commands.h"
#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
#include "interruption.h"
#include "parallel_jobs.h"
#include "progress_bar.h"

BatchArgument takeBatchArgument(const char *command, const OptionArgument &option, int argc,
                                char **argv, int *index, BatchOptions *options) {
  const std::string &arg = option.name;
  if (arg == "-Q" || arg == "--quiet") {
    options->quiet = true;
    return batchArgumentTaken;
  }
  if (arg == "-f" || arg == "--force") {
    options->force = true;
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
    if (!parseUnsignedNumber(value.c_str(), &jobs) || jobs == 0 || jobs > maxParallelJobs) {
      printText(stderr, "%s: -j takes a job count from 1 to %d\n", command, maxParallelJobs);
      return batchArgumentRefused;
    }
    options->jobs = static_cast<int>(jobs);
    return batchArgumentTaken;
  }
  if (arg.size() > 1 && arg[0] == '-') {
    printText(stderr, "%s: unknown option %s\n", command, argv[*index]);
    return batchArgumentRefused;
  }
  options->paths.push_back(arg);
  return batchArgumentTaken;
}

std::string inputNameInMessages(const std::string &input) {
  return isStandardStream(input) ? std::string("standard input") : input;
}

namespace {

/* How an output is named in messages. */
std::string outputNameInMessages(const std::string &output) {
  return isStandardStream(output) ? std::string("standard output") : output;
}

/* The identity of the file an input reads, when it is a file on a disk:
 * a named file, or the file that standard input is redirected from. */
bool identityOfInput(const BatchJob &job, FileIdentity *identity) {
  if (namesStandardInput(job.input)) return identityOfStandardHandle(STD_INPUT_HANDLE, identity);
  if (descriptorNamedBy(job.input) >= 0) return identityOfNamedDescriptor(job.input, identity);
  if (job.inputIsStream) return false;
  DWORD code = 0;
  return identityOfPath(job.input, identity, &code);
}

/* Refuses, before anything is written, outputs that would destroy a file:
 * one of the inputs (standard input's file among them, and standard
 * output redirected to one), a device, a folder... Prints the reason. */
bool outputsAreSafe(const char *command, const std::vector<BatchJob> &jobs) {
  std::vector<FileIdentity> inputs;
  std::vector<bool> inputFound;
  for (const BatchJob &job : jobs) {
    FileIdentity identity;
    bool known = identityOfInput(job, &identity);
    if (known) inputs.push_back(identity);
    inputFound.push_back(known || job.inputIsStream);
  }
  FileIdentity standardOutput;
  const bool standardOutputIsAFile = identityOfStandardHandle(STD_OUTPUT_HANDLE, &standardOutput);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const BatchJob &job = jobs[i];
    /* An input that is not there fails in its own job, before its output
     * is touched, with the input's cause (an output named after "*.wav"
     * would only be refused as a name). */
    if (!inputFound[i]) continue;
    if (isStandardStream(job.output) && standardOutputIsAFile) {
      for (const BatchJob &other : jobs) {
        FileIdentity identity;
        if (!identityOfInput(other, &identity) || !sameFile(identity, standardOutput)) continue;
        printText(stderr, "%s: output is the input: standard output is redirected to %s\n", command,
                  isStandardStream(other.input) ? "the file that standard input reads"
                                                : other.input.c_str());
        return false;
      }
    }
    std::string error;
    if (!checkOutputPath(job.output, inputs, &error)) {
      printText(stderr, "%s: %s\n", command, error.c_str());
      return false;
    }
  }
  return true;
}

bool standardOutputIsATerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

} // namespace

bool planBatch(const char *command, const BatchOptions &options, const char *extension,
               const char *formNouns, const char *inputNoun, std::vector<BatchJob> *jobs,
               int *status) {
  jobs->clear();
  *status = exitUsage;
  if (options.outputFolder.empty()) {
    if (options.paths.size() != 2) {
      printText(stderr, "%s: give %s, or -o DIR %s... (see %s --help)\n", command, formNouns,
                inputNoun, command);
      return false;
    }
    BatchJob job{options.paths[0], options.paths[1]};
    job.inputIsStream = namesInputStream(job.input);
    jobs->push_back(job);
  } else {
    if (isStandardStream(options.outputFolder)) {
      printText(stderr,
                "%s: -o takes a folder; standard output (-) takes a single stream: give %s -\n",
                command, inputNoun);
      return false;
    }
    if (options.paths.empty()) {
      printText(stderr, "%s: no input files\n", command);
      return false;
    }
    for (const std::string &input : options.paths) {
      if (namesStandardInput(input)) {
        printText(stderr, "%s: standard input (%s) goes with one output: %s OUT\n", command,
                  input.c_str(), input.c_str());
        return false;
      }
      BatchJob job{input, outputPathIn(options.outputFolder, input, extension)};
      job.inputIsStream = namesInputStream(input);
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
    if (!ensureOutputFolder(options.outputFolder, &error)) {
      printText(stderr, "%s: %s\n", command, error.c_str());
      *status = exitFailed;
      return false;
    }
  }
  /* As compressors do: binary audio on a terminal is noise, and the
   * terminal may take some of its bytes as commands. */
  if (isStandardStream((*jobs)[0].output) && !options.force && standardOutputIsATerminal()) {
    printText(stderr,
              "%s: standard output is a terminal: the audio stream is not written there "
              "(redirect it to a file or a program, or give -f to write it all the same)\n",
              command);
    return false;
  }
  if (!outputsAreSafe(command, *jobs)) {
    *status = exitFailed;
    return false;
  }
  *status = exitOk;
  return true;
}

namespace {

/* How one job ended. */
enum JobOutcome { jobDone, jobFailed, jobInterrupted, jobNotStarted };

/* What the batch keeps of a job that has ended. */
struct JobRecord {
  JobOutcome outcome = jobNotStarted;
  bool replacedAFile = false; /* jobDone: the output took the place of a file of its name */
  bool outputBegun = false;   /* its output was begun (a temporary file, or standard output's
                                  stream): false when it ended while its input was opened */
  bool toStandardOutput = false;
};

/* The job's share of the progress line. The line counts one file's own
 * units when the run has one file, and otherwise each file's weight
 * (its input's size), spread over that file's units once known. */
struct JobProgress {
  ProgressBar *bar = nullptr;
  bool single = false; /* the only file of the run: the bar counts the conversion's units */
  int64_t weight = 0;  /* of a batch: the file's part of the bar's total */
  int64_t size = 0;    /* the conversion's units in all; 0 while unknown */
  int64_t shown = 0;   /* units already added to the bar */
};

void startJobProgress(JobProgress *progress, int64_t size) {
  progress->size = size;
  if (progress->single && size > 0) setProgressTotal(progress->bar, size);
}

void advanceJobProgress(JobProgress *progress, int64_t done, double audioSeconds) {
  int64_t units = 0;
  if (progress->single) {
    units = done;
  } else if (progress->size > 0) {
    double share = static_cast<double>(done) / static_cast<double>(progress->size);
    units = share >= 1.0 ? progress->weight : static_cast<int64_t>(share * progress->weight);
  }
  int64_t added = units > progress->shown ? units - progress->shown : 0;
  progress->shown += added;
  advanceProgress(progress->bar, added, audioSeconds);
}

/* A file of a batch counts whole once it has ended, however it ended. */
void endJobProgress(JobProgress *progress) {
  if (!progress->single && progress->shown < progress->weight)
    advanceProgress(progress->bar, progress->weight - progress->shown, 0);
  progress->shown = progress->weight;
}

/* An output begun for a job: abandoned when the guard goes unless it was
 * committed (abandonOutput does nothing then, nor for an output never
 * begun). */
struct OutputGuard {
  OutputFile file;
  OutputGuard() = default;
  OutputGuard(const OutputGuard &) = delete;
  OutputGuard &operator=(const OutputGuard &) = delete;
  ~OutputGuard() { abandonOutput(&file); }
};

/* The line for a step that failed once the output was begun: "NAME:
 * what[: the disk is full]; nothing was saved[ and the existing file is
 * as it was]", or for standard output "...; the stream on standard output
 * is incomplete". Made before anything is closed or removed: the free
 * space is measured while the unfinished file still holds it. */
std::string failedSaveText(const BatchJob &job, const OutputFile &output, const StepError &error) {
  const bool toStandardOutput = isStandardStream(job.output);
  std::string text = error.text;
  if (error.side == failedWriting) {
    if (text.empty()) text = toStandardOutput ? "writing failed" : "writing the file failed";
    std::string cause = writeFailureCause(output);
    if (!cause.empty()) text += ": " + cause;
  }
  std::string name = error.side == failedReading ? inputNameInMessages(job.input)
                                                 : outputNameInMessages(job.output);
  text = name + ": " + text;
  if (toStandardOutput) return text + "; the stream on standard output is incomplete";
  text += "; nothing was saved";
  if (GetFileAttributesW(wideFromUtf8(job.output).c_str()) != INVALID_FILE_ATTRIBUTES)
    text += " and the existing file is as it was";
  return text;
}

/* The steps of one job, in order, up to the commit; *error is the line for
 * a failure. The conversion's handles are still open on return. */
JobOutcome convertJob(const BatchJob &job, Conversion *conversion, OutputFile *output,
                      JobProgress *progress, std::string *error) {
  StepError step;
  /* A step that an interruption cut short (a stream's relay breaks the
   * module's read) fails or ends early: the interruption is what happened. */
  if (!conversion->openInput(&step)) {
    if (interruptionRequested()) return jobInterrupted;
    *error = inputNameInMessages(job.input) + ": " + step.text;
    return jobFailed;
  }
  startJobProgress(progress, conversion->size());
  std::string text;
  if (!beginOutput(job.output, output, &text)) {
    *error = job.output + ": " + text;
    return jobFailed;
  }
  if (!conversion->openOutput(output, &step)) {
    step.side = failedWriting;
    *error = failedSaveText(job, *output, step);
    return jobFailed;
  }
  for (;;) {
    if (interruptionRequested()) return jobInterrupted;
    PumpStep pumped = conversion->pump(&step);
    if (interruptionRequested()) return jobInterrupted;
    if (pumped.outcome == pumpFailed) {
      *error = failedSaveText(job, *output, step);
      return jobFailed;
    }
    advanceJobProgress(progress, pumped.done, pumped.audioSeconds);
    if (pumped.outcome == pumpEnded) break;
  }
  if (!conversion->finish(&step)) {
    if (interruptionRequested()) return jobInterrupted;
    *error = failedSaveText(job, *output, step);
    return jobFailed;
  }
  /* Up to the commit, an interruption leaves the file of that name as it
   * was: a stream that ended as it came was most likely cut by it. */
  if (interruptionRequested()) return jobInterrupted;
  if (!commitOutput(output, &text)) {
    *error = text;
    return jobFailed;
  }
  return jobDone;
}

/* The lines of one job's end. */
struct JobLines {
  std::vector<std::string> warnings; /* "IN: warning: ..." */
  std::string report;                /* jobDone */
  std::string error;                 /* jobFailed, jobInterrupted */
};

/* One job's whole life: the conversion made, run, closed (its handles on
 * every path, before the output is abandoned), and the output committed
 * or abandoned. */
JobOutcome runJob(const BatchCommand &command, const BatchJob &job, JobProgress *progress,
                  JobRecord *record, JobLines *lines) {
  if (interruptionRequested()) return jobNotStarted;
  OutputGuard output; /* outlives the conversion: its handles close first */
  JobOutcome outcome = jobFailed;
  {
    std::unique_ptr<Conversion> conversion = command.makeConversion(job);
    outcome = convertJob(job, conversion.get(), &output.file, progress, &lines->error);
    if (outcome == jobDone) lines->report = conversion->report();
    for (const std::string &warning : conversion->warnings())
      lines->warnings.push_back(inputNameInMessages(job.input) + ": warning: " + warning);
  } /* the conversion's handles are closed; the guard abandons an output not committed */
  endJobProgress(progress);
  record->replacedAFile = outcome == jobDone && output.file.replacedAFile;
  /* beginOutput names the output it begins: none was, while the input was
   * opened. */
  record->outputBegun = !output.file.path.empty();
  if (outcome == jobInterrupted) {
    if (!record->outputBegun)
      lines->error =
          "interrupted while reading " + inputNameInMessages(job.input) + "; nothing was written";
    else if (isStandardStream(job.output))
      lines->error =
          "interrupted; the stream on standard output is incomplete (it stops where it was cut)";
    else
      lines->error =
          "interrupted while writing " + job.output + "; the unfinished file was removed";
  }
  return outcome;
}

/* The closing line of an interrupted run: what was finished, stopped and
 * not started, and what became of the files that were there. A job
 * stopped while its input was opened wrote nothing, and is counted so. */
std::string interruptionSummary(const std::vector<JobRecord> &records) {
  int finished = 0, stoppedFiles = 0, stoppedStreams = 0, stoppedUnwritten = 0, notStarted = 0,
      failed = 0, replaced = 0;
  bool writesFiles = false;
  for (const JobRecord &record : records) {
    if (!record.toStandardOutput) writesFiles = true;
    switch (record.outcome) {
    case jobDone:
      ++finished;
      if (record.replacedAFile) ++replaced;
      break;
    case jobInterrupted:
      if (!record.outputBegun)
        ++stoppedUnwritten;
      else if (record.toStandardOutput)
        ++stoppedStreams;
      else
        ++stoppedFiles;
      break;
    case jobNotStarted: ++notStarted; break;
    case jobFailed: ++failed; break;
    }
  }
  std::string text = "interrupted: " + std::to_string(finished) + " file(s) finished, ";
  if (!writesFiles)
    text += std::to_string(stoppedStreams) + " stopped on standard output";
  else
    text += std::to_string(stoppedFiles) + " stopped and removed";
  if (stoppedUnwritten > 0)
    text += ", " + std::to_string(stoppedUnwritten) + " stopped before writing anything";
  text += ", " + std::to_string(notStarted) + " not started";
  if (failed > 0) text += ", " + std::to_string(failed) + " failed";
  if (!writesFiles) return text;
  if (replaced == 0) return text + "; no existing file was changed";
  return text + "; " + std::to_string(replaced) +
         (replaced == 1 ? " existing file was" : " existing files were") +
         " replaced by finished output, no other was changed";
}

/* Each job's weight on the progress line of a batch: the size of its
 * input, or for a stream (whose size is not known) the mean of the
 * others. */
std::vector<int64_t> progressWeights(const std::vector<BatchJob> &jobs) {
  std::vector<int64_t> weights(jobs.size(), 0);
  int64_t known = 0, knownCount = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    WIN32_FIND_DATAW data;
    if (jobs[i].inputIsStream) continue;
    HANDLE search = FindFirstFileW(wideFromUtf8(jobs[i].input).c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) continue;
    FindClose(search);
    /* At least 1: an empty file still counts as a file. */
    weights[i] =
        std::max<int64_t>(1, (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    known += weights[i];
    ++knownCount;
  }
  const int64_t mean = knownCount > 0 ? known / knownCount : 1;
  for (int64_t &weight : weights)
    if (weight == 0) weight = std::max<int64_t>(1, mean);
  return weights;
}

} // namespace

int runBatch(const BatchCommand &command, const BatchOptions &options,
             const std::vector<BatchJob> &jobs) {
  const int count = static_cast<int>(jobs.size());
  /* An audio stream on standard output leaves the report lines to stderr. */
  FILE *reports = isStandardStream(jobs[0].output) ? stderr : stdout;
  std::vector<JobRecord> records(jobs.size());
  std::vector<JobProgress> shares(jobs.size());
  std::vector<int64_t> weights = progressWeights(jobs);
  int64_t total = 0;
  for (int64_t weight : weights) total += weight;
  ProgressBar progress;
  /* One file: the bar counts its units and learns their number once it is
   * open. Several: each weighs its input's size. */
  startProgress(&progress, command.progressLabel, count == 1 ? 0 : total, count, !options.quiet);
  for (size_t i = 0; i < jobs.size(); ++i) {
    shares[i].bar = &progress;
    shares[i].single = count == 1;
    shares[i].weight = weights[i];
    records[i].toStandardOutput = isStandardStream(jobs[i].output);
  }
  const int workers = options.jobs > 0 ? options.jobs : processorCount();
  int failures = runParallelJobs(count, workers, [&](int index) {
    const size_t at = static_cast<size_t>(index);
    JobLines lines;
    JobOutcome outcome = runJob(command, jobs[at], &shares[at], &records[at], &lines);
    records[at].outcome = outcome;
    if (outcome == jobNotStarted) return false;
    finishFileProgress(&progress);
    /* The lines of a file as soon as it ends, not after the batch. */
    const std::string prefix = std::string(command.name) + ": ";
    for (const std::string &warning : lines.warnings)
      printAboveProgress(&progress, stderr, prefix + warning);
    if (outcome == jobDone && !options.quiet) printAboveProgress(&progress, reports, lines.report);
    if (outcome != jobDone && !lines.error.empty())
      printAboveProgress(&progress, stderr, prefix + lines.error);
    return outcome == jobDone;
  });
  /* The progress line is cleared for good before the closing lines. */
  finishProgress(&progress);
  if (interruptionRequested()) {
    printText(stderr, "%s: %s\n", command.name, interruptionSummary(records).c_str());
    return exitInterrupted;
  }
  printBatchSummary(command.name, failures, count);
  return failures == 0 ? exitOk : exitFailed;
}
