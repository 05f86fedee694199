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

#include <string>
#include <vector>

#include "batch.h"
#include "command_line.h"
#include "commands.h"
#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
#include "interruption.h"
#include "ogg_survey.h"
#include "output_file.h"
#include "progress_bar.h"
#include "stream_relay.h"
#include "wav_writer.h"

namespace {

struct DecodeOptions {
  int bitsPerSample = 32; /* WAV sample format */
  int32_t readSize = 0;   /* bytes per ReadFilterInput; 0: the module's chunk size */
  BatchOptions batch;     /* -o, -j, -Q and the paths */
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
  const char *command = "flthost decode";
  for (int i = 0; i < argc; ++i) {
    OptionArgument option = splitOptionArgument(argv[i]);
    const std::string &arg = option.name;
    if (arg != "--bits" && arg != "--read-size") {
      if (takeBatchArgument(command, option, argc, argv, &i, &options->batch) != batchArgumentTaken)
        return false;
      continue;
    }
    std::string text;
    if (!takeOptionValue(command, option, argc, argv, &i, &text)) return false;
    long long value = 0;
    if (arg == "--bits") {
      if (!parseCount(text.c_str(), 16, 32, &value) || (value != 16 && value != 24 && value != 32)) {
        fprintf(stderr, "flthost decode: --bits takes 16, 24 or 32\n");
        return false;
      }
      options->bitsPerSample = static_cast<int>(value);
    } else { /* --read-size */
      if (!parseCount(text.c_str(), 1, maxReadSize, &value)) {
        fprintf(stderr, "flthost decode: --read-size takes a byte count from 1 to %d\n", maxReadSize);
        return false;
      }
      options->readSize = static_cast<int32_t>(value);
    }
  }
  return true;
}

/* Why the module would not open a file that flthost can read, as far as
 * the host can tell. */
std::string whyNotOpened(const std::string &input) {
  OggSurvey survey;
  if (!surveyOggPath(input, &survey)) return "missing or in use";
  OggRefusal refusal = oggRefusalOf(survey);
  if (refusal.damaged) return "damaged " + refusal.what;
  return refusal.otherFormat ? refusal.what + ", which the module does not open" : refusal.what;
}

/* The module opens its input by an ANSI path (for standard input, the
 * pipe in pipeName); null with *error filled when the file cannot be
 * opened, with the cause when flthost can see it. */
OggReader *openModuleReader(const FilterModule &module, const std::string &input,
                            const std::string &pipeName, int32_t *sampleRate,
                            uint16_t *bitsPerSample, uint16_t *channels, int32_t *chunkSize,
                            std::string *error) {
  std::string modulePath = pipeName;
  if (pipeName.empty() && !ansiPathForModule(input, &modulePath, error)) {
    *error = input + ": " + *error;
    return nullptr;
  }
  OggReader *reader = module.openFilterInput(modulePath.c_str(), sampleRate, bitsPerSample,
                                             channels, 0, chunkSize);
  if (reader != nullptr) return reader;
  if (!pipeName.empty()) {
    *error = "standard input: the module cannot open the stream (not Ogg Vorbis, Ogg Opus or FLAC in Ogg, or damaged)";
    return nullptr;
  }
  std::string problem = inputProblem(input);
  if (!problem.empty())
    *error = input + ": cannot open it: " + problem;
  else
    *error = input + ": the module cannot open it (" + whyNotOpened(input) + ")";
  return nullptr;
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
 * once it is complete. */
JobResult decodeFile(const FilterModule &module, const DecodeOptions &options,
                     const std::string &input, const std::string &pipeName,
                     const std::string &output, SharedProgress *progress) {
  JobResult result;
  std::string *error = &result.error;
  if (interruptionRequested()) {
    result.outcome = jobNotStarted;
    return result;
  }
  int32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  uint16_t channels = 0;
  int32_t chunkSize = 0;
  if (pipeName.empty()) {
    /* Read before the module holds the file; a pipe cannot be looked back into. */
    std::string damage = oggDamageOfPath(input);
    if (!damage.empty()) result.warning = input + ": warning: " + damage;
  }
  OggReader *reader = openModuleReader(module, input, pipeName, &sampleRate, &bitsPerSample,
                                       &channels, &chunkSize, error);
  if (reader == nullptr) return result;
  if (bitsPerSample != 32 || channels == 0) {
    *error = input + ": the module reports " + std::to_string(bitsPerSample) + " bits and " +
             std::to_string(channels) + " channels; expected 32-bit floats";
    module.closeFilterInput(reader);
    return result;
  }
  int32_t readSize = options.readSize > 0 ? options.readSize : chunkSize > 0 ? chunkSize : 8192;
  int64_t decodedSize = static_cast<uint32_t>(module.filterGetFileSize(reader));
  if (progress->single && decodedSize > 0) setProgressTotal(&progress->bar, decodedSize);

  OutputFile saved;
  if (!beginOutput(output, &saved, error)) {
    *error = output + ": " + *error;
    module.closeFilterInput(reader);
    return result;
  }
  WavWriter wav;
  if (!startOutputWav(&saved, sampleRate, channels, options.bitsPerSample, &wav, error)) {
    abandonOutput(&saved);
    module.closeFilterInput(reader);
    return result;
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
    if (!error->empty()) *error = failedSaveText(saved, *error);
    abandonOutput(&saved);
    if (interrupted) {
      *error = isStandardStream(output)
                   ? std::string("interrupted; the stream on standard output is incomplete")
                   : "interrupted while writing " + output + "; the unfinished file was removed";
      result.outcome = jobInterrupted;
    }
    return result;
  }
  /* A stream on standard output keeps its header of unknown length. */
  const bool rf64 = wav.seekable && wavIsRf64(wav);
  if (!finishWavWriter(&wav, error)) {
    *error = failedSaveText(saved, *error);
    abandonOutput(&saved);
    return result;
  }
  if (!commitOutput(&saved, error)) return result;
  int64_t frameCount = totalBytes / static_cast<int64_t>(frameBytes);
  result.report = input + " -> " + output + ": " + std::to_string(sampleRate) + " Hz, " +
            channelCountText(channels) + ", " +
            std::to_string(frameCount) + " frames, " + std::to_string(options.bitsPerSample) +
            (options.bitsPerSample == 32 ? "-bit float" : "-bit PCM") +
            (rf64 ? ", RF64 (over 4 GiB)" : "");
  result.outcome = jobDone;
  return result;
}

} // namespace

int runDecode(const FilterModule &module, int argc, char **argv) {
  const char *command = "flthost decode";
  DecodeOptions options;
  if (!parseOptions(argc, argv, &options)) return exitUsage;
  std::vector<BatchJob> jobs;
  int status = exitOk;
  if (!planBatch(command, options.batch, ".wav", "IN.ogg OUT.wav", "IN.ogg", &jobs, &status))
    return status;
  /* A WAV stream on standard output leaves the report lines to stderr. */
  FILE *reports = isStandardStream(jobs[0].output) ? stderr : stdout;

  int fileCount = static_cast<int>(jobs.size());
  SharedProgress progress;
  progress.single = fileCount == 1;
  /* One file: the bar counts bytes and learns its size once the file is
   * open. Several: each file weighs the same. */
  int64_t total = progress.single ? 0 : static_cast<int64_t>(fileCount) * fileWeight;
  startProgress(&progress.bar, "decoding", total, fileCount, !options.batch.quiet);
  return runBatch(command, options.batch, jobs, &progress.bar, reports, [&](int index) {
    const BatchJob &job = jobs[static_cast<size_t>(index)];
    if (!isStandardStream(job.input))
      return decodeFile(module, options, job.input, std::string(), job.output, &progress);
    /* Standard input reaches the module through a pipe that it reads as a
     * stream; the pipe is ended once the module has closed it. */
    StreamRelay relay;
    JobResult result;
    if (!startInputRelay(stdin, &relay, &result.error)) return result;
    result = decodeFile(module, options, job.input, relay.name, job.output, &progress);
    if (!endRelay(&relay) && result.outcome == jobDone) {
      result.outcome = jobFailed;
      result.error = "reading standard input failed";
    }
    return result;
  });
}
