/*
 * flthost encode: WAV files to Ogg Vorbis through the module's save path,
 * as the host does it: open with the settings word, hand over samples in
 * the host's encoding in chunks of exactly the size the module asks for,
 * close.
 *
 *   encode [MODE] IN.wav OUT.ogg
 *   encode [MODE] [-j N] -o DIR IN.wav...
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "console_text.h"
#include "encoder_limits.h"
#include "file_names.h"
#include "interruption.h"
#include "output_file.h"
#include "settings/settings_word.h"
#include "parallel_jobs.h"
#include "progress_bar.h"
#include "wav_reader.h"

namespace {

/* Settings word layout (the host only stores words; these build one from
 * the command line). */
enum {
  wordValueShift = 2, /* Vbr position and Cbr bitrate */
  abrUseMaxFlag = 1 << 2,
  abrUseMinFlag = 1 << 3,
  abrNominalShift = 4,
  abrMaxShift = 13,
  abrMinShift = 22
};
const double lowestUserQuality = -2.0;
const double highestUserQuality = 10.0;
const uint32_t highestCbrKbps = (1u << 30) - 1;

struct EncodeOptions {
  SettingsWord settings = 0; /* the module's own default */
  std::string outputFolder;  /* -o; empty: one input, one output path */
  bool quiet = false;        /* -Q: nothing but errors */
  int jobs = 0;              /* 0: one per processor */
  std::vector<std::string> paths;
};

/* One conversion: where from, where to, and what came of it. */
struct EncodeJob {
  std::string input;
  std::string output;
  std::string message; /* one line for the user */
  std::string warning; /* one line about the input when it is not as it claims; may be empty */
  bool ok = false;
  bool interrupted = false; /* stopped by Ctrl-C: started and removed, or never started */
};


bool parseKbps(const char *option, const char *text, uint32_t limit, uint32_t *kbps) {
  if (!parseUnsignedNumber(text, kbps) || *kbps == 0 || *kbps > limit) {
    fprintf(stderr, "flthost encode: %s takes a bitrate from 1 to %u kbps\n", option,
            static_cast<unsigned>(limit));
    return false;
  }
  return true;
}

/* Reads the command line into *options; false after printing the usage
 * error. */
bool parseOptions(int argc, char **argv, EncodeOptions *options) {
  int modes = 0;
  bool abr = false;
  uint32_t abrKbps = 0, minKbps = 0, maxKbps = 0;
  for (int i = 0; i < argc; ++i) {
    OptionArgument option = splitOptionArgument(argv[i]);
    const std::string &arg = option.name;
    if (arg == "-Q" || arg == "--quiet") {
      options->quiet = true;
      continue;
    }
    bool takesValue = arg == "--quality" || arg == "-q" || arg == "--abr" || arg == "--min" ||
                      arg == "--max" || arg == "--cbr" || arg == "--settings" || arg == "-o" ||
                      arg == "-j";
    if (!takesValue) {
      if (arg.size() > 1 && arg[0] == '-') {
        printText(stderr, "flthost encode: unknown option %s\n", argv[i]);
        return false;
      }
      options->paths.push_back(arg);
      continue;
    }
    std::string text;
    if (!takeOptionValue("flthost encode", option, argc, argv, &i, &text)) return false;
    const char *value = text.c_str();
    if (arg == "--quality" || arg == "-q") {
      char *end = nullptr;
      double quality = strtod(value, &end);
      if (end == value || *end != 0 || !(quality >= lowestUserQuality && quality <= highestUserQuality)) {
        fprintf(stderr, "flthost encode: %s takes a value from -2 to 10\n", arg.c_str());
        return false;
      }
      long position = std::lround(quality * 100.0) + qualityPositionOfZero;
      options->settings = (static_cast<uint32_t>(position) << wordValueShift) | settingsTagVbr;
      ++modes;
    } else if (arg == "--abr") {
      if (!parseKbps("--abr", value, abrBitrateLimit, &abrKbps)) return false;
      abr = true;
      ++modes;
    } else if (arg == "--min") {
      if (!parseKbps("--min", value, abrBitrateLimit, &minKbps)) return false;
    } else if (arg == "--max") {
      if (!parseKbps("--max", value, abrBitrateLimit, &maxKbps)) return false;
    } else if (arg == "--cbr") {
      uint32_t kbps = 0;
      if (!parseKbps("--cbr", value, highestCbrKbps, &kbps)) return false;
      options->settings = (kbps << wordValueShift) | settingsTagCbr;
      ++modes;
    } else if (arg == "--settings") {
      if (!parseUnsignedNumber(value, &options->settings)) {
        fprintf(stderr, "flthost encode: --settings takes a 32-bit word (decimal or 0x hex)\n");
        return false;
      }
      ++modes;
    } else if (arg == "-o") {
      options->outputFolder = text;
    } else { /* -j */
      uint32_t jobs = 0;
      if (!parseUnsignedNumber(value, &jobs) || jobs == 0 || jobs > maxParallelJobs) {
        fprintf(stderr, "flthost encode: -j takes a job count from 1 to %d\n", maxParallelJobs);
        return false;
      }
      options->jobs = static_cast<int>(jobs);
    }
  }
  if (modes > 1) {
    fprintf(stderr, "flthost encode: give only one of --quality, --abr, --cbr, --settings\n");
    return false;
  }
  if ((minKbps || maxKbps) && !abr) {
    fprintf(stderr, "flthost encode: --min and --max go with --abr\n");
    return false;
  }
  if (abr) {
    uint32_t word = settingsTagAbr | (abrKbps << abrNominalShift) |
                    ((maxKbps ? maxKbps : static_cast<uint32_t>(defaultMaxBitrate)) << abrMaxShift) |
                    ((minKbps ? minKbps : static_cast<uint32_t>(defaultMinBitrate)) << abrMinShift);
    if (maxKbps) word |= abrUseMaxFlag;
    if (minKbps) word |= abrUseMinFlag;
    options->settings = word;
  }
  if (options->outputFolder.empty() && options->paths.size() != 2) {
    fprintf(stderr, "flthost encode: give IN.wav OUT.ogg, or -o DIR IN.wav... (see flthost encode --help)\n");
    return false;
  }
  if (!options->outputFolder.empty() && options->paths.empty()) {
    fprintf(stderr, "flthost encode: no input files\n");
    return false;
  }
  return true;
}

/* Does the library have a setup for these settings at this rate and
 * channel count? False with the reason, naming what would do, when not:
 * the module would only refuse to create the file. */
bool settingsFitTheEncoder(SettingsWord word, int32_t sampleRate, int channels, std::string *reason) {
  EncoderSettings settings;
  unpackSettings(word, &settings);
  const std::string where = " at " + std::to_string(sampleRate) + " Hz, " + channelCountText(channels);
  if (settings.mode == Vbr) {
    if (sampleRate <= highestVbrSampleRate) return true;
    *reason = "the encoder has no setup for " + std::to_string(sampleRate) +
              " Hz (VBR takes rates up to " + std::to_string(highestVbrSampleRate) + " Hz)";
    return false;
  }
  const char *mode = settings.mode == Abr ? "ABR" : "CBR";
  uint32_t kbps = settings.mode == Abr ? settings.nominalBitrate : settings.constantBitrate;
  uint32_t lowest = 0, highest = 0;
  if (!managedBitrateRange(sampleRate, channels, &lowest, &highest)) {
    *reason = std::string(mode) + " is not available" + where +
              " (the encoder manages bitrates from 8000 to 50000 Hz only; use --quality)";
    return false;
  }
  if (kbps >= lowest && kbps <= highest) return true;
  *reason = std::string(mode) + " " + std::to_string(kbps) + " kbps is out of range" + where +
            ": the encoder takes " + std::to_string(lowest) + " to " + std::to_string(highest) +
            " kbps there";
  return false;
}

/* The module's writer on the output's temporary file; null with
 * job->message filled when it cannot be had. */
OggWriter *openModuleWriter(const FilterModule &module, SettingsWord settings,
                            const WavFormat &format, const OutputFile &output, EncodeJob *job,
                            int32_t *chunkBytes) {
  std::string modulePath, error;
  if (!ansiPathForModule(output.temporaryPath, &modulePath, &error)) {
    job->message = "flthost encode: " + job->output + ": " + error;
    return nullptr;
  }
  const int hostBits = hostBitsOfWavEncoding(format.encoding);
  OggWriter *writer = module.openFilterOutput(modulePath.c_str(), format.sampleRate,
                                              static_cast<uint16_t>(hostBits),
                                              static_cast<uint16_t>(format.channels), 0,
                                              chunkBytes, settings);
  if (writer == nullptr) {
    char detail[160];
    snprintf(detail, sizeof detail, "(settings 0x%08X, %d Hz, %s, %d bits)",
             static_cast<unsigned>(settings), format.sampleRate,
             channelCountText(format.channels).c_str(), hostBits);
    job->message = "flthost encode: " + job->output +
                   ": the module refused to create it: settings not accepted or file not writable " +
                   detail;
  }
  return writer;
}

/* Converts one file with its own module handle, into a temporary file that
 * takes the output's name only once it is complete; fills job->message. */
bool encodeOne(const FilterModule &module, SettingsWord settings, EncodeJob *job,
               ProgressBar *progress) {
  if (interruptionRequested()) {
    job->interrupted = true;
    return false;
  }
  WavReader reader;
  std::string error;
  if (!openWavReader(job->input, &reader, &error)) {
    job->message = "flthost encode: " + job->input + ": " + error;
    return false;
  }
  if (!reader.warning.empty()) job->warning = "flthost encode: " + job->input + ": warning: " + reader.warning;
  const WavFormat format = reader.format;
  std::string refusal;
  if (!settingsFitTheEncoder(settings, format.sampleRate, format.channels, &refusal)) {
    closeWavReader(&reader);
    job->message = "flthost encode: " + job->input + ": " + refusal;
    return false;
  }
  OutputFile output;
  if (!beginOutput(job->output, &output, &error)) {
    closeWavReader(&reader);
    job->message = "flthost encode: " + job->output + ": " + error;
    return false;
  }
  int32_t chunkBytes = 0;
  OggWriter *writer = openModuleWriter(module, settings, format, output, job, &chunkBytes);
  if (writer == nullptr) {
    abandonOutput(&output);
    closeWavReader(&reader);
    return false;
  }
  if (chunkBytes <= 0 || chunkBytes % format.frameBytes != 0) {
    module.closeFilterOutput(writer);
    abandonOutput(&output);
    closeWavReader(&reader);
    job->message = "flthost encode: the module asked for chunks of " + std::to_string(chunkBytes) +
                   " bytes, not whole frames of " + std::to_string(format.frameBytes);
    return false;
  }
  const int64_t chunkFrames = chunkBytes / format.frameBytes;
  std::vector<unsigned char> chunk(static_cast<size_t>(chunkBytes));
  bool readFailed = false;
  bool writeFailed = false;
  for (;;) {
    if (interruptionRequested()) {
      job->interrupted = true;
      break;
    }
    int64_t frames = readWavFrames(&reader, chunk.data(), chunkFrames);
    if (frames < 0) {
      readFailed = true;
      break;
    }
    if (frames == 0) break;
    convertWavToHostSamples(format.encoding, chunk.data(), frames * format.channels);
    int32_t bytes = static_cast<int32_t>(frames * format.frameBytes);
    if (module.writeFilterOutput(writer, chunk.data(), bytes) != bytes) {
      writeFailed = true;
      break;
    }
    advanceProgress(progress, frames, static_cast<double>(frames) / format.sampleRate);
  }
  if (!reader.warning.empty()) job->warning = "flthost encode: " + job->input + ": warning: " + reader.warning;
  closeWavReader(&reader);
  if (module.closeFilterOutput(writer) != 0) writeFailed = true;
  if (job->interrupted) {
    abandonOutput(&output);
    job->message = "flthost encode: interrupted while writing " + job->output +
                   "; the unfinished file was removed";
    return false;
  }
  if (readFailed || writeFailed) {
    std::string cause = writeFailureCause(output);
    abandonOutput(&output);
    job->message = "flthost encode: " + job->output + ": " +
                   (readFailed ? "reading " + job->input + " failed"
                               : "writing the file failed" + (cause.empty() ? "" : ": " + cause)) +
                   "; nothing was saved" +
                   (GetFileAttributesW(wideFromUtf8(job->output).c_str()) != INVALID_FILE_ATTRIBUTES
                        ? " and the existing file is as it was"
                        : "");
    return false;
  }
  if (!commitOutput(&output, &error)) {
    job->message = "flthost encode: " + error;
    return false;
  }
  job->message = job->input + " -> " + job->output;
  job->ok = true;
  return true;
}

/* Refuses, before anything is written, outputs that would destroy a file:
 * one of the inputs, a device, a folder... Prints the reason. */
bool outputsAreSafe(const std::vector<EncodeJob> &jobs) {
  std::vector<FileIdentity> inputs;
  for (const EncodeJob &job : jobs) {
    FileIdentity identity;
    DWORD code = 0;
    if (!isStandardStream(job.input) && identityOfPath(job.input, &identity, &code))
      inputs.push_back(identity);
  }
  for (const EncodeJob &job : jobs) {
    std::string error;
    if (!checkOutputPath(job.output, inputs, &error)) {
      printText(stderr, "flthost encode: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

/* After Ctrl-C: what became of each job, and the status to exit with. */
int reportInterruption(const std::vector<EncodeJob> &jobs) {
  int finished = 0, stopped = 0, notStarted = 0;
  for (const EncodeJob &job : jobs) {
    if (job.ok) ++finished;
    if (job.interrupted && !job.message.empty()) ++stopped;
    if (job.interrupted && job.message.empty()) ++notStarted;
  }
  printText(stderr,
            "flthost encode: interrupted: %d file(s) finished, %d stopped and removed, %d not "
            "started; no existing file was changed\n",
            finished, stopped, notStarted);
  return exitInterrupted;
}

} // namespace

int runEncode(const FilterModule &module, int argc, char **argv) {
  EncodeOptions options;
  if (!parseOptions(argc, argv, &options)) return exitUsage;

  std::vector<EncodeJob> jobs;
  if (options.outputFolder.empty()) {
    EncodeJob job;
    job.input = options.paths[0];
    job.output = options.paths[1];
    if (isStandardStream(job.output)) {
      printText(stderr, "flthost encode: the module writes files only; give a file name, not -\n");
      return exitUsage;
    }
    jobs.push_back(job);
  } else {
    for (const std::string &input : options.paths) {
      if (isStandardStream(input)) {
        printText(stderr, "flthost encode: standard input (-) goes with one output: - OUT.ogg\n");
        return exitUsage;
      }
      EncodeJob job;
      job.input = input;
      job.output = outputPathIn(options.outputFolder, input, ".ogg");
      for (const EncodeJob &earlier : jobs) {
        if (sameOutputPlace(earlier.output, job.output)) {
          printText(stderr, "flthost encode: %s and %s would both be written to %s\n",
                    earlier.input.c_str(), input.c_str(), job.output.c_str());
          return exitUsage;
        }
      }
      jobs.push_back(job);
    }
    std::string error;
    if (!ensureOutputFolder(options.outputFolder, &error)) {
      printText(stderr, "flthost encode: %s\n", error.c_str());
      return exitFailed;
    }
  }
  if (!outputsAreSafe(jobs)) return exitFailed;

  /* The progress total: the frames of every input that opens (a pipe is
   * read only once, by its job). */
  int64_t totalFrames = 0;
  for (const EncodeJob &job : jobs) {
    if (isStandardStream(job.input)) continue;
    WavReader reader;
    std::string error;
    if (openWavReader(job.input, &reader, &error)) totalFrames += reader.format.frameCount;
    closeWavReader(&reader);
  }
  ProgressBar progress;
  startProgress(&progress, "encoding", totalFrames, static_cast<int>(jobs.size()), !options.quiet);

  /* Each job has its own writer handle; handles share nothing, so the
   * jobs need no locks but the progress bar's. */
  int workers = options.jobs > 0 ? options.jobs : processorCount();
  int failures = runParallelJobs(static_cast<int>(jobs.size()), workers, [&](int index) {
    bool ok = encodeOne(module, options.settings, &jobs[index], &progress);
    finishFileProgress(&progress);
    return ok;
  });
  finishProgress(&progress);

  for (const EncodeJob &job : jobs) {
    if (!job.warning.empty()) printText(stderr, "%s\n", job.warning.c_str());
    if (job.ok && !options.quiet) printText(stdout, "%s\n", job.message.c_str());
    if (!job.ok && !job.message.empty()) printText(stderr, "%s\n", job.message.c_str());
  }
  if (interruptionRequested()) return reportInterruption(jobs);
  printBatchSummary("flthost encode", failures, static_cast<int>(jobs.size()));
  return failures == 0 ? exitOk : exitFailed;
}
