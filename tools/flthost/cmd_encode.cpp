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
#include <string>
#include <vector>

#include "batch.h"
#include "command_line.h"
#include "commands.h"
#include "console_text.h"
#include "encoder_limits.h"
#include "file_names.h"
#include "interruption.h"
#include "output_file.h"
#include "settings/settings_word.h"
#include "progress_bar.h"
#include "stream_relay.h"
#include "wav_reader.h"

namespace {

const double lowestUserQuality = -2.0;
const double highestUserQuality = 10.0;
const uint32_t highestCbrKbps = (1u << 30) - 1;

struct EncodeOptions {
  SettingsWord settings = 0; /* the module's own default */
  BatchOptions batch;        /* -o, -j, -Q and the paths */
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
  const char *command = "flthost encode";
  int modes = 0;
  bool abr = false;
  uint32_t abrKbps = 0, minKbps = 0, maxKbps = 0;
  for (int i = 0; i < argc; ++i) {
    OptionArgument option = splitOptionArgument(argv[i]);
    const std::string &arg = option.name;
    bool takesValue = arg == "--quality" || arg == "-q" || arg == "--abr" || arg == "--min" ||
                      arg == "--max" || arg == "--cbr" || arg == "--settings";
    if (!takesValue) {
      if (takeBatchArgument(command, option, argc, argv, &i, &options->batch) != batchArgumentTaken)
        return false;
      continue;
    }
    std::string text;
    if (!takeOptionValue(command, option, argc, argv, &i, &text)) return false;
    const char *value = text.c_str();
    EncoderSettings settings;
    unpackSettings(0, &settings);
    if (arg == "--quality" || arg == "-q") {
      char *end = nullptr;
      double quality = strtod(value, &end);
      if (end == value || *end != 0 || !(quality >= lowestUserQuality && quality <= highestUserQuality)) {
        fprintf(stderr, "flthost encode: %s takes a value from -2 to 10\n", arg.c_str());
        return false;
      }
      settings.mode = Vbr;
      settings.qualityPosition =
          static_cast<uint32_t>(std::lround(quality * 100.0) + qualityPositionOfZero);
      options->settings = packSettings(&settings);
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
      if (!parseKbps("--cbr", value, highestCbrKbps, &settings.constantBitrate)) return false;
      settings.mode = Cbr;
      options->settings = packSettings(&settings);
      ++modes;
    } else { /* --settings */
      if (!parseUnsignedNumber(value, &options->settings)) {
        fprintf(stderr, "flthost encode: --settings takes a 32-bit word (decimal or 0x hex)\n");
        return false;
      }
      std::string problem = abrBoundsProblemOfWord(options->settings, "--settings " + text);
      if (!problem.empty()) {
        fprintf(stderr, "flthost encode: %s\n", problem.c_str());
        return false;
      }
      ++modes;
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
    AbrRequest request;
    request.averageKbps = abrKbps;
    request.useMinimum = minKbps != 0;
    request.minimumKbps = minKbps;
    request.useMaximum = maxKbps != 0;
    request.maximumKbps = maxKbps;
    std::string problem = abrBoundsProblem(request, "--min " + std::to_string(minKbps),
                                           "--max " + std::to_string(maxKbps),
                                           "--abr " + std::to_string(abrKbps));
    if (!problem.empty()) {
      fprintf(stderr, "flthost encode: %s\n", problem.c_str());
      return false;
    }
    EncoderSettings settings;
    unpackSettings(0, &settings); /* the bounds not given keep their defaults, unused */
    settings.mode = Abr;
    settings.nominalBitrate = abrKbps;
    if (maxKbps) settings.maxBitrate = maxKbps;
    if (minKbps) settings.minBitrate = minKbps;
    settings.useMaxBitrate = maxKbps ? 1 : 0;
    settings.useMinBitrate = minKbps ? 1 : 0;
    options->settings = packSettings(&settings);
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

/* The module's writer on the output's temporary file (for standard
 * output, on the pipe in pipeName); null with *error filled when it cannot
 * be had. */
OggWriter *openModuleWriter(const FilterModule &module, SettingsWord settings,
                            const WavFormat &format, const OutputFile &output,
                            const std::string &pipeName, int32_t *chunkBytes, std::string *error) {
  std::string modulePath = pipeName;
  if (pipeName.empty() && !ansiPathForModule(output.temporaryPath, &modulePath, error)) {
    *error = output.path + ": " + *error;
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
    *error = output.path +
             ": the module refused to create it: settings not accepted or file not writable " +
             detail;
  }
  return writer;
}

/* Converts one file with its own module handle, into a temporary file that
 * takes the output's name only once it is complete. */
JobResult encodeOne(const FilterModule &module, SettingsWord settings, const BatchJob &job,
                    const std::string &pipeName, ProgressBar *progress) {
  JobResult result;
  if (interruptionRequested()) {
    result.outcome = jobNotStarted;
    return result;
  }
  WavReader reader;
  std::string error;
  if (!openWavReader(job.input, &reader, &error)) {
    result.error = job.input + ": " + error;
    return result;
  }
  if (!reader.warning.empty()) result.warning = job.input + ": warning: " + reader.warning;
  const WavFormat format = reader.format;
  std::string refusal;
  if (!settingsFitTheEncoder(settings, format.sampleRate, format.channels, &refusal)) {
    closeWavReader(&reader);
    result.error = job.input + ": " + refusal;
    return result;
  }
  OutputFile output;
  if (!beginOutput(job.output, &output, &error)) {
    closeWavReader(&reader);
    result.error = job.output + ": " + error;
    return result;
  }
  int32_t chunkBytes = 0;
  OggWriter *writer = openModuleWriter(module, settings, format, output, pipeName, &chunkBytes,
                                       &result.error);
  if (writer == nullptr) {
    abandonOutput(&output);
    closeWavReader(&reader);
    return result;
  }
  if (chunkBytes <= 0 || chunkBytes % format.frameBytes != 0) {
    module.closeFilterOutput(writer);
    abandonOutput(&output);
    closeWavReader(&reader);
    result.error = "the module asked for chunks of " + std::to_string(chunkBytes) +
                   " bytes, not whole frames of " + std::to_string(format.frameBytes);
    return result;
  }
  const int64_t chunkFrames = chunkBytes / format.frameBytes;
  std::vector<unsigned char> chunk(static_cast<size_t>(chunkBytes));
  bool readFailed = false;
  bool writeFailed = false;
  bool interrupted = false;
  for (;;) {
    if (interruptionRequested()) {
      interrupted = true;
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
  /* A stream that ends early is known only once it has been read. */
  if (!reader.warning.empty()) result.warning = job.input + ": warning: " + reader.warning;
  closeWavReader(&reader);
  if (module.closeFilterOutput(writer) != 0) writeFailed = true;
  if (interrupted) {
    abandonOutput(&output);
    result.outcome = jobInterrupted;
    result.error = "interrupted while writing " + job.output + "; the unfinished file was removed";
    return result;
  }
  if (readFailed || writeFailed) {
    result.error = job.output + ": " + failedSaveText(output, readFailed ? "reading " + job.input + " failed"
                                                     : std::string("writing the file failed"));
    abandonOutput(&output);
    return result;
  }
  if (!commitOutput(&output, &error)) {
    result.error = error;
    return result;
  }
  result.report = job.input + " -> " + job.output;
  result.outcome = jobDone;
  return result;
}

} // namespace

int runEncode(const FilterModule &module, int argc, char **argv) {
  const char *command = "flthost encode";
  EncodeOptions options;
  if (!parseOptions(argc, argv, &options)) return exitUsage;
  std::vector<BatchJob> jobs;
  int status = exitOk;
  if (!planBatch(command, options.batch, ".ogg", "IN.wav OUT.ogg", "IN.wav", &jobs, &status))
    return status;
  /* An Ogg stream on standard output leaves the report lines to stderr. */
  FILE *reports = isStandardStream(jobs[0].output) ? stderr : stdout;

  /* The progress total: the frames of every input that opens (a pipe is
   * read only once, by its job). */
  int64_t totalFrames = 0;
  for (const BatchJob &job : jobs) {
    if (isStandardStream(job.input)) continue;
    WavReader reader;
    std::string error;
    if (openWavReader(job.input, &reader, &error)) totalFrames += reader.format.frameCount;
    closeWavReader(&reader);
  }
  ProgressBar progress;
  startProgress(&progress, "encoding", totalFrames, static_cast<int>(jobs.size()),
                !options.batch.quiet);
  /* Each job has its own writer handle; handles share nothing, so the
   * jobs need no locks but the progress bar's. */
  return runBatch(command, options.batch, jobs, &progress, reports, [&](int index) {
    const BatchJob &job = jobs[static_cast<size_t>(index)];
    if (!isStandardStream(job.output))
      return encodeOne(module, options.settings, job, std::string(), &progress);
    /* The module writes into a pipe whose bytes a thread relays to
     * standard output; the pipe is ended once the module has closed it. */
    StreamRelay relay;
    JobResult result;
    if (!startOutputRelay(stdout, &relay, &result.error)) return result;
    result = encodeOne(module, options.settings, job, relay.name, &progress);
    if (!endRelay(&relay) && result.outcome == jobDone) {
      result.outcome = jobFailed;
      result.error = "writing to standard output failed";
    }
    return result;
  });
}
