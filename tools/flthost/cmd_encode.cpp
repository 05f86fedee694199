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
#include <memory>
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
      if (end == value || *end != 0 ||
          !(quality >= lowestUserQuality && quality <= highestUserQuality)) {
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
    std::string problem =
        abrBoundsProblem(request, "--min " + std::to_string(minKbps),
                         "--max " + std::to_string(maxKbps), "--abr " + std::to_string(abrKbps));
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
bool settingsFitTheEncoder(SettingsWord word, int32_t sampleRate, int channels,
                           std::string *reason) {
  EncoderSettings settings;
  unpackSettings(word, &settings);
  const std::string where =
      " at " + std::to_string(sampleRate) + " Hz, " + channelCountText(channels);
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

/* One WAV file encoded through the module's save path into an Ogg file
 * (or stream), with its own module handle. */
class EncodeConversion : public Conversion {
 public:
  EncodeConversion(const FilterModule &module, SettingsWord settings, const BatchJob &job)
      : module_(module), settings_(settings), job_(job) {}

  ~EncodeConversion() override {
    if (writer_ != nullptr) {
      /* Unfinished: the module's closing pages would mark the end of a
       * stream that was stopped part way. */
      if (relayStarted_) cutOffRelay(&relay_);
      module_.closeFilterOutput(writer_);
    }
    if (relayStarted_) endRelay(&relay_);
    closeWavReader(&reader_);
  }

  bool openInput(StepError *error) override {
    if (!openWavReader(job_.input, &reader_, &error->text)) return false;
    format_ = reader_.format;
    return settingsFitTheEncoder(settings_, format_.sampleRate, format_.channels, &error->text);
  }

  int64_t size() const override { return format_.frameCount; }

  bool openOutput(OutputFile *output, StepError *error) override {
    error->side = failedWriting;
    std::string modulePath;
    if (isStandardStream(output->path)) {
      /* The module writes into a pipe whose bytes a thread relays to
       * standard output. */
      if (!startOutputRelay(stdout, &relay_, &error->text)) return false;
      relayStarted_ = true;
      modulePath = relay_.name;
    } else if (!ansiPathForModule(output->temporaryPath, &modulePath, &error->text)) {
      return false;
    }
    const int hostBits = hostBitsOfWavEncoding(format_.encoding);
    int32_t chunkBytes = 0;
    writer_ = module_.openFilterOutput(
        modulePath.c_str(), format_.sampleRate, static_cast<uint16_t>(hostBits),
        static_cast<uint16_t>(format_.channels), 0, &chunkBytes, settings_);
    if (writer_ == nullptr) {
      char detail[160];
      snprintf(detail, sizeof detail, "(settings 0x%08X, %d Hz, %s, %d bits)",
               static_cast<unsigned>(settings_), format_.sampleRate,
               channelCountText(format_.channels).c_str(), hostBits);
      error->text = std::string(
                        "the module refused to create it: settings not accepted or file "
                        "not writable ") +
                    detail;
      return false;
    }
    if (chunkBytes <= 0 || chunkBytes % format_.frameBytes != 0) {
      error->text = "the module asked for chunks of " + std::to_string(chunkBytes) +
                    " bytes, not whole frames of " + std::to_string(format_.frameBytes);
      return false;
    }
    chunk_.resize(static_cast<size_t>(chunkBytes));
    chunkFrames_ = chunkBytes / format_.frameBytes;
    return true;
  }

  PumpStep pump(StepError *error) override {
    PumpStep step;
    int64_t frames = readWavFrames(&reader_, chunk_.data(), chunkFrames_);
    if (frames < 0) {
      error->text = "reading it failed";
      step.outcome = pumpFailed;
      return step;
    }
    if (frames == 0) {
      step.outcome = pumpEnded;
      step.done = framesDone_;
      return step;
    }
    convertWavToHostSamples(format_.encoding, chunk_.data(), frames * format_.channels);
    int32_t bytes = static_cast<int32_t>(frames * format_.frameBytes);
    if (module_.writeFilterOutput(writer_, chunk_.data(), bytes) != bytes) {
      error->side = failedWriting;
      step.outcome = pumpFailed;
      return step;
    }
    framesDone_ += frames;
    step.done = framesDone_;
    step.audioSeconds = static_cast<double>(frames) / format_.sampleRate;
    return step;
  }

  bool finish(StepError *error) override {
    error->side = failedWriting;
    bool written = module_.closeFilterOutput(writer_) == 0;
    writer_ = nullptr;
    if (relayStarted_) {
      /* Every byte the module wrote has reached standard output. */
      if (!endRelay(&relay_)) written = false;
      relayStarted_ = false;
    }
    return written;
  }

  std::string report() const override { return job_.input + " -> " + job_.output; }

  /* A stream that ends early is known only once it has been read; one
   * that ended as an interruption came was cut by it (Ctrl-C ends the
   * program that feeds the pipe too), which the interruption's own line
   * says. */
  std::vector<std::string> warnings() const override {
    std::vector<std::string> warnings;
    const bool cutByInterruption = job_.inputIsStream && interruptionRequested();
    if (!reader_.warning.empty() && !cutByInterruption) warnings.push_back(reader_.warning);
    return warnings;
  }

 private:
  const FilterModule &module_;
  const SettingsWord settings_;
  const BatchJob job_;
  WavReader reader_; /* owns the input once open */
  WavFormat format_;
  OggWriter *writer_ = nullptr; /* the module's handle, owned */
  StreamRelay relay_;           /* standard output's: relays what the module writes */
  bool relayStarted_ = false;
  std::vector<unsigned char> chunk_;
  int64_t chunkFrames_ = 0;
  int64_t framesDone_ = 0;
};

} // namespace

int runEncode(const FilterModule &module, int argc, char **argv) {
  const char *command = "flthost encode";
  EncodeOptions options;
  if (!parseOptions(argc, argv, &options)) return exitUsage;
  std::vector<BatchJob> jobs;
  int status = exitOk;
  if (!planBatch(command, options.batch, ".ogg", "IN.wav OUT.ogg", "IN.wav", &jobs, &status))
    return status;
  BatchCommand batch;
  batch.name = command;
  batch.progressLabel = "encoding";
  /* Each job has its own writer handle; handles share nothing, so the
   * jobs need no locks but the progress bar's. */
  batch.makeConversion = [&](const BatchJob &job) {
    return std::unique_ptr<Conversion>(new EncodeConversion(module, options.settings, job));
  };
  return runBatch(batch, options.batch, jobs);
}
