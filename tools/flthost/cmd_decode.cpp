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

#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "ogg_survey.h"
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
        fprintf(stderr, "flthost decode: unknown option %s\n", argv[i]);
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

void addProgress(SharedProgress *progress, int64_t units, double audioSeconds) {
  advanceProgress(&progress->bar, units, audioSeconds);
}

/* Why the module would not open a file, as far as the host can tell. */
std::string whyNotOpened(const std::string &input) {
  OggSurvey survey;
  if (!surveyOggPath(input, &survey)) return "missing or in use";
  if (survey.content == oggVorbis) return "damaged Ogg Vorbis";
  if (survey.content == oggNotOgg || survey.content == oggDamaged) return oggContentText(survey.content);
  return std::string(oggContentText(survey.content)) + ", not Vorbis";
}

/* Decodes one file; on failure fills *error with one line. */
bool decodeFile(const FilterModule &module, const DecodeOptions &options, const std::string &input,
                const std::string &output, SharedProgress *progress, std::string *report,
                std::string *error) {
  int32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  uint16_t channels = 0;
  int32_t chunkSize = 0;
  OggReader *reader =
      module.openFilterInput(input.c_str(), &sampleRate, &bitsPerSample, &channels, 0, &chunkSize);
  if (reader == nullptr) {
    *error = input + ": the module cannot open it (" + whyNotOpened(input) + ")";
    return false;
  }
  if (bitsPerSample != 32 || channels == 0) {
    *error = input + ": the module reports " + std::to_string(bitsPerSample) + " bits and " +
             std::to_string(channels) + " channels; expected 32-bit floats";
    module.closeFilterInput(reader);
    return false;
  }
  int32_t readSize = options.readSize > 0 ? options.readSize : chunkSize > 0 ? chunkSize : 8192;
  int64_t decodedSize = static_cast<uint32_t>(module.filterGetFileSize(reader));
  if (progress->single && decodedSize > 0) setProgressTotal(&progress->bar, decodedSize);

  WavWriter wav;
  if (!startWavWriter(&wav, output, sampleRate, channels, options.bitsPerSample, error)) {
    module.closeFilterInput(reader);
    return false;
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
  for (;;) {
    int32_t got = module.readFilterInput(reader, request.data(), readSize);
    if (got < 0 || got > readSize) {
      *error = input + ": the module returned " + std::to_string(got) + " for a read of " +
               std::to_string(readSize) + " bytes";
      ok = false;
      break;
    }
    pending.insert(pending.end(), request.begin(), request.begin() + got);
    totalBytes += got;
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
    return false;
  }
  const bool rf64 = wavIsRf64(wav);
  if (!finishWavWriter(&wav, error)) return false;
  int64_t frameCount = totalBytes / static_cast<int64_t>(frameBytes);
  *report = input + " -> " + output + ": " + std::to_string(sampleRate) + " Hz, " +
            channelCountText(channels) + ", " +
            std::to_string(frameCount) + " frames, " + std::to_string(options.bitsPerSample) +
            (options.bitsPerSample == 32 ? "-bit float" : "-bit PCM") +
            (rf64 ? ", RF64 (over 4 GiB)" : "");
  return true;
}

} // namespace

int runDecode(const FilterModule &module, int argc, char **argv) {
  DecodeOptions options;
  if (!parseOptions(argc, argv, &options)) return exitUsage;

  std::vector<std::string> outputs;
  if (options.outputFolder.empty()) {
    outputs.push_back(options.output);
  } else {
    CreateDirectoryA(options.outputFolder.c_str(), nullptr);
    for (const std::string &input : options.inputs) outputs.push_back(outputPathIn(options.outputFolder, input, ".wav"));
  }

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
    bool ok = decodeFile(module, options, options.inputs[index], outputs[index], &progress, &report, &error);
    finishFileProgress(&progress.bar);
    if (ok && !options.quiet) printAboveProgress(&progress.bar, stdout, report);
    if (!ok) printAboveProgress(&progress.bar, stderr, "flthost decode: " + error);
    return ok;
  });
  finishProgress(&progress.bar);
  printBatchSummary("flthost decode", failures, fileCount);
  return failures == 0 ? exitOk : exitFailed;
}
