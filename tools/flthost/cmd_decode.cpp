/*
 * flthost decode: opens Ogg Vorbis files through the module, reads them in
 * host-sized requests and writes WAV files.
 *
 *   decode [--bits 16|24|32] [--read-size BYTES] IN.ogg OUT.wav
 *   decode [--bits ...] [--read-size BYTES] [-j N] -o DIR IN.ogg...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
#include "interruption.h"
#include "ogg_survey.h"
#include "output_file.h"
#include "parallel_jobs.h"
#include "progress_bar.h"
#include "wav_writer.h"

namespace {

struct DecodeOptions {
  int bitsPerSample = 32;        /* WAV sample format */
  int32_t readSize = 0;          /* bytes per ReadFilterInput; 0: the module's chunk size */
  std::string outputFolder;      /* -o DIR, empty for the IN OUT form */
  int jobs = 0;                  /* -j N; 0: one per processor */
  bool quiet = false;            /* -Q: nothing but errors */
  std::vector<std::string> inputs;
  std::string output;            /* OUT.wav of the IN OUT form */
};

/* Progress of every job together: each file weighs fileWeight units, spread
 * over its bytes when the module knows its decoded size. */
struct SharedProgress {
  ProgressBar bar;
  bool single = false; /* one file: units are bytes decoded */
};

enum { fileWeight = 1000 };

/* The largest request flthost makes: one buffer of it is held per job. */
enum { maxReadSize = 1 << 28 };

bool parseCount(const char *text, long long low, long long high, long long *value) {
  uint32_t parsed = 0;
  if (!parseUnsignedNumber(text, &parsed) || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool parseOptions(int argc, char **argv, DecodeOptions *options) {
  std::vector<std::string> positional;
  for (int i = 0; i < argc; ++i) {
    OptionArgument option = splitOptionArgument(argv[i]);
    const std::string &arg = option.name;
    if (arg == "-Q" || arg == "--quiet") {
      options->quiet = true;
      continue;
    }
    bool takesValue = arg == "--bits" || arg == "--read-size" || arg == "-j" || arg == "-o";
    if (!takesValue) {
      if (arg.size() > 1 && arg[0] == '-') {
        printText(stderr, "flthost decode: unknown option %s\n", argv[i]);
        return false;
      }
      positional.push_back(arg);
      continue;
    }
    std::string text;
    if (!takeOptionValue("flthost decode", option, argc, argv, &i, &text)) return false;
    long long value = 0;
    if (arg == "--bits") {
      if (!parseCount(text.c_str(), 16, 32, &value) || (value != 16 && value != 24 && value != 32)) {
        fprintf(stderr, "flthost decode: --bits takes 16, 24 or 32\n");
        return false;
      }
      options->bitsPerSample = static_cast<int>(value);
    } else if (arg == "--read-size") {
      if (!parseCount(text.c_str(), 1, maxReadSize, &value)) {
        fprintf(stderr, "flthost decode: --read-size takes a byte count from 1 to %d\n", maxReadSize);
        return false;
      }
      options->readSize = static_cast<int32_t>(value);
    } else if (arg == "-j") {
      if (!parseCount(text.c_str(), 1, maxParallelJobs, &value)) {
        fprintf(stderr, "flthost decode: -j takes a job count from 1 to %d\n", maxParallelJobs);
        return false;
      }
      options->jobs = static_cast<int>(value);
    } else { /* -o */
      options->outputFolder = text;
    }
  }
  if (options->outputFolder.empty()) {
    if (positional.size() != 2) {
      fprintf(stderr, "flthost decode: give IN.ogg OUT.wav, or -o DIR IN.ogg... (see flthost decode --help)\n");
      return false;
    }
    options->inputs.push_back(positional[0]);
    options->output = positional[1];
    return true;
  }
  if (positional.empty()) {
    fprintf(stderr, "flthost decode: no input files\n");
    return false;
  }
  options->inputs = positional;
  return true;
}

/* What became of one file, for the lines printed after it. */
enum DecodeOutcome { decodeDone, decodeFailed, decodeInterrupted, decodeNotStarted };

/* Why the module would not open a file that flthost can read, as far as
 * the host can tell. */
std::string whyNotOpened(const std::string &input) {
  OggSurvey survey;
  if (!surveyOggPath(input, &survey)) return "missing or in use";
  if (moduleOpensContent(survey.content)) return std::string("damaged ") + oggContentText(survey.content);
  if (survey.content == oggNotOgg || survey.content == oggDamaged) return oggContentText(survey.content);
  return std::string(oggContentText(survey.content)) + ", which the module does not open";
}

/* The module opens its input by an ANSI path; null with *error filled
 * when the file cannot be opened, with the cause when flthost can see it. */
OggReader *openModuleReader(const FilterModule &module, const std::string &input,
                            int32_t *sampleRate, uint16_t *bitsPerSample, uint16_t *channels,
                            int32_t *chunkSize, std::string *error) {
  std::string modulePath;
  if (!ansiPathForModule(input, &modulePath, error)) {
    *error = input + ": " + *error;
    return nullptr;
  }
  OggReader *reader = module.openFilterInput(modulePath.c_str(), sampleRate, bitsPerSample,
                                             channels, 0, chunkSize);
  if (reader != nullptr) return reader;
  std::string problem = inputProblem(input);
  if (!problem.empty())
    *error = input + ": cannot open it: " + problem;
  else
    *error = input + ": the module cannot open it (" + whyNotOpened(input) + ")";
  return nullptr;
}

/* Says why a write failed when the disk is the reason, and that no file
 * was changed. */
void appendWriteFailureCause(const OutputFile &output, std::string *error) {
  std::string cause = writeFailureCause(output);
  if (!cause.empty()) *error += ": " + cause;
  if (!isStandardStream(output.path)) *error += "; nothing was saved";
}

/* The WAV writer on the output's temporary file (or standard output). */
bool startOutputWav(OutputFile *output, int32_t sampleRate, int channels, int bitsPerSample,
                    WavWriter *wav, std::string *error) {
  FILE *file = openOutputStream(output, error);
  if (file == nullptr) return false;
  std::string name = isStandardStream(output->path) ? "standard output" : output->path;
  return startWavWriterOnFile(wav, file, name, sampleRate, channels, bitsPerSample, error);
}

void addProgress(SharedProgress *progress, int64_t units, double audioSeconds) {
  advanceProgress(&progress->bar, units, audioSeconds);
}

/* Decodes one file into a temporary file that takes the output's name only
 * once it is complete; on failure fills *error with one line. */
DecodeOutcome decodeFile(const FilterModule &module, const DecodeOptions &options,
                         const std::string &input, const std::string &output,
                         SharedProgress *progress, std::string *report, std::string *error) {
  if (interruptionRequested()) return decodeNotStarted;
  int32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  uint16_t channels = 0;
  int32_t chunkSize = 0;
  OggReader *reader = openModuleReader(module, input, &sampleRate, &bitsPerSample, &channels,
                                       &chunkSize, error);
  if (reader == nullptr) return decodeFailed;
  if (bitsPerSample != 32 || channels == 0) {
    *error = input + ": the module reports " + std::to_string(bitsPerSample) + " bits and " +
             std::to_string(channels) + " channels; expected 32-bit floats";
    module.closeFilterInput(reader);
    return decodeFailed;
  }
  int32_t readSize = options.readSize > 0 ? options.readSize : chunkSize > 0 ? chunkSize : 8192;
  int64_t decodedSize = static_cast<uint32_t>(module.filterGetFileSize(reader));
  if (progress->single && decodedSize > 0) setProgressTotal(&progress->bar, decodedSize);

  OutputFile saved;
  if (!beginOutput(output, &saved, error)) {
    *error = output + ": " + *error;
    module.closeFilterInput(reader);
    return decodeFailed;
  }
  WavWriter wav;
  if (!startOutputWav(&saved, sampleRate, channels, options.bitsPerSample, &wav, error)) {
    abandonOutput(&saved);
    module.closeFilterInput(reader);
    return decodeFailed;
  }

  /* A request may end inside a float; whole frames go to the WAV file and
   * the rest waits for the next request. */
  size_t frameBytes = static_cast<size_t>(channels) * sizeof(float);
  const double bytesPerSecond = static_cast<double>(frameBytes) * sampleRate;
  std::vector<unsigned char> pending;
  std::vector<unsigned char> request(static_cast<size_t>(readSize));
  std::vector<float> frames;
  int64_t totalBytes = 0;
  int64_t unitsShown = 0;
  bool ok = true;
  bool interrupted = false;
  for (;;) {
    if (interruptionRequested()) {
      ok = false;
      interrupted = true;
      break;
    }
    int32_t got = module.readFilterInput(reader, request.data(), readSize);
    if (got < 0 || got > readSize) {
      *error = input + ": the module returned " + std::to_string(got) + " for a read of " +
               std::to_string(readSize) + " bytes";
      ok = false;
      break;
    }
    totalBytes += got;
    if (pending.empty() && got % frameBytes == 0) {
      /* The usual case, whole frames and nothing waiting: written straight
       * from the request. */
      size_t whole = got / frameBytes;
      if (whole > 0 && !writeWavFrames(&wav, reinterpret_cast<const float *>(request.data()), whole, error)) {
        ok = false;
        break;
      }
    } else {
      pending.insert(pending.end(), request.begin(), request.begin() + got);
      size_t whole = pending.size() / frameBytes;
      if (whole > 0) {
        frames.resize(whole * channels);
        memcpy(frames.data(), pending.data(), whole * frameBytes);
        pending.erase(pending.begin(), pending.begin() + whole * frameBytes);
        if (!writeWavFrames(&wav, frames.data(), whole, error)) {
          ok = false;
          break;
        }
      }
    }
    int64_t units = 0;
    if (progress->single) {
      units = totalBytes;
    } else if (decodedSize > 0) {
      units = totalBytes < decodedSize ? totalBytes * fileWeight / decodedSize : int64_t(fileWeight);
    }
    double seconds = static_cast<double>(got) / bytesPerSecond;
    addProgress(progress, units > unitsShown ? units - unitsShown : 0, seconds);
    if (units > unitsShown) unitsShown = units;
    if (got < readSize) break;
  }
  if (ok && !pending.empty()) {
    *error = input + ": the audio ended inside a frame (" + std::to_string(pending.size()) +
             " bytes left over)";
    ok = false;
  }
  module.closeFilterInput(reader);
  if (!progress->single && unitsShown < fileWeight) addProgress(progress, fileWeight - unitsShown, 0);
  if (!ok) {
    abandonWavWriter(&wav);
    appendWriteFailureCause(saved, error);
    abandonOutput(&saved);
    if (interrupted)
      *error = isStandardStream(output)
                   ? std::string("interrupted; the stream on standard output is incomplete")
                   : "interrupted while writing " + output + "; the unfinished file was removed";
    return interrupted ? decodeInterrupted : decodeFailed;
  }
  /* A stream on standard output keeps its header of unknown length. */
  const bool rf64 = wav.seekable && wavIsRf64(wav);
  if (!finishWavWriter(&wav, error)) {
    appendWriteFailureCause(saved, error);
    abandonOutput(&saved);
    return decodeFailed;
  }
  if (!commitOutput(&saved, error)) return decodeFailed;
  int64_t frameCount = totalBytes / static_cast<int64_t>(frameBytes);
  *report = input + " -> " + output + ": " + std::to_string(sampleRate) + " Hz, " +
            channelCountText(channels) + ", " +
            std::to_string(frameCount) + " frames, " + std::to_string(options.bitsPerSample) +
            (options.bitsPerSample == 32 ? "-bit float" : "-bit PCM") +
            (rf64 ? ", RF64 (over 4 GiB)" : "");
  return decodeDone;
}

/* Refuses, before anything starts, two inputs that would be decoded into
 * one file. Prints the reason. */
bool outputsAreDistinct(const DecodeOptions &options, const std::vector<std::string> &outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t earlier = 0; earlier < i; ++earlier) {
      if (sameOutputPlace(outputs[earlier], outputs[i])) {
        printText(stderr, "flthost decode: %s and %s would both be written to %s\n",
                  options.inputs[earlier].c_str(), options.inputs[i].c_str(), outputs[i].c_str());
        return false;
      }
    }
  }
  return true;
}

/* Refuses, before anything is written, outputs that would destroy a file:
 * one of the inputs, a device, a folder... Prints the reason. */
bool outputsAreSafe(const DecodeOptions &options, const std::vector<std::string> &outputs) {
  std::vector<FileIdentity> inputs;
  for (const std::string &input : options.inputs) {
    FileIdentity identity;
    DWORD code = 0;
    if (identityOfPath(input, &identity, &code)) inputs.push_back(identity);
  }
  for (const std::string &output : outputs) {
    std::string error;
    if (!checkOutputPath(output, inputs, &error)) {
      printText(stderr, "flthost decode: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

} // namespace

int runDecode(const FilterModule &module, int argc, char **argv) {
  DecodeOptions options;
  if (!parseOptions(argc, argv, &options)) return exitUsage;

  for (const std::string &input : options.inputs) {
    if (isStandardStream(input)) {
      printText(stderr, "flthost decode: the module reads files only; give a file name, not -\n");
      return exitUsage;
    }
  }
  std::vector<std::string> outputs;
  if (options.outputFolder.empty()) {
    outputs.push_back(options.output);
  } else {
    for (const std::string &input : options.inputs) outputs.push_back(outputPathIn(options.outputFolder, input, ".wav"));
  }
  if (!outputsAreDistinct(options, outputs)) return exitUsage;
  std::string folderError;
  if (!options.outputFolder.empty() && !ensureOutputFolder(options.outputFolder, &folderError)) {
    printText(stderr, "flthost decode: %s\n", folderError.c_str());
    return exitFailed;
  }
  if (!outputsAreSafe(options, outputs)) return exitFailed;
  /* A WAV stream on standard output leaves the report lines to stderr. */
  FILE *reports = isStandardStream(options.output) ? stderr : stdout;
  std::atomic<int> interruptedCount(0), notStartedCount(0), doneCount(0);

  int fileCount = static_cast<int>(options.inputs.size());
  SharedProgress progress;
  progress.single = fileCount == 1;
  /* One file: the bar counts bytes and learns its size once the file is
   * open. Several: each file weighs the same. */
  int64_t total = progress.single ? 0 : static_cast<int64_t>(fileCount) * fileWeight;
  startProgress(&progress.bar, "decoding", total, fileCount, !options.quiet);

  int workers = options.jobs > 0 ? options.jobs : processorCount();
  int failures = runParallelJobs(fileCount, workers, [&](int index) {
    std::string report, error;
    DecodeOutcome outcome =
        decodeFile(module, options, options.inputs[index], outputs[index], &progress, &report, &error);
    if (outcome == decodeNotStarted) {
      ++notStartedCount;
      return false;
    }
    finishFileProgress(&progress.bar);
    if (outcome == decodeInterrupted) ++interruptedCount;
    if (outcome == decodeDone) ++doneCount;
    if (outcome == decodeDone && !options.quiet) printAboveProgress(&progress.bar, reports, report);
    if (outcome != decodeDone) printAboveProgress(&progress.bar, stderr, "flthost decode: " + error);
    return outcome == decodeDone;
  });
  /* The progress line is cleared for good before the closing lines. */
  finishProgress(&progress.bar);
  if (interruptionRequested()) {
    printText(stderr,
              "flthost decode: interrupted: %d file(s) finished, %d stopped and removed, %d not "
              "started; no existing file was changed\n",
              doneCount.load(), interruptedCount.load(), notStartedCount.load());
    return exitInterrupted;
  }
  printBatchSummary("flthost decode", failures, fileCount);
  return failures == 0 ? exitOk : exitFailed;
}
