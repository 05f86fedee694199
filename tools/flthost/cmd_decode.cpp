/*
 * flthost decode: opens Ogg Vorbis, Ogg Opus and FLAC in Ogg files (or
 * streams) through the module, reads them in host-sized requests and
 * writes WAV files. The batch (batch.h) runs each job; this file brings
 * the conversion: the module's reader, the WAV writer, the report.
 *
 * Each job's thread reads the module and converts the samples; the WAV
 * writer's own thread writes them (wav_writer.h), so a job is two threads
 * of flthost's besides the module's workers, and a batch of -j N jobs 2N.
 * The read size stays the module's chunk by default, as the host editor
 * reads: larger requests were measured to gain nothing.
 *
 *   decode [--bits 16|24|32] [--read-size BYTES] IN.ogg OUT.wav
 *   decode [--bits ...] [--read-size BYTES] [-j N] -o DIR IN.ogg...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "command_line.h"
#include "commands.h"
#include "console_text.h"
#include "file_names.h"
#include "input_file.h"
#include "ogg_survey.h"
#include "output_file.h"
#include "stream_relay.h"
#include "wav_writer.h"

namespace {

struct DecodeOptions {
  int bitsPerSample = 32; /* WAV sample format */
  int32_t readSize = 0;   /* bytes per ReadFilterInput; 0: the module's chunk size */
  BatchOptions batch;     /* -o, -j, -Q and the paths */
};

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
      if (!parseCount(text.c_str(), 16, 32, &value) ||
          (value != 16 && value != 24 && value != 32)) {
        fprintf(stderr, "flthost decode: --bits takes 16, 24 or 32\n");
        return false;
      }
      options->bitsPerSample = static_cast<int>(value);
    } else { /* --read-size */
      if (!parseCount(text.c_str(), 1, maxReadSize, &value)) {
        fprintf(stderr, "flthost decode: --read-size takes a byte count from 1 to %d\n",
                maxReadSize);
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

/* What decode warns about an input, each line without the input's name:
 * read before the module holds the file (a stream cannot be looked back
 * into, so it gets none). Every warning of decode comes from here. */
std::vector<std::string> inputWarnings(const std::string &input, bool inputIsStream) {
  std::vector<std::string> warnings;
  if (inputIsStream) return warnings;
  std::string damage = oggDamageOfPath(input);
  if (!damage.empty()) warnings.push_back(damage);
  return warnings;
}

/* One file decoded through the module into a WAV file (or stream). */
class DecodeConversion : public Conversion {
 public:
  DecodeConversion(const FilterModule &module, const DecodeOptions &options, const BatchJob &job)
      : module_(module), options_(options), job_(job) {}

  ~DecodeConversion() override {
    if (reader_ != nullptr) module_.closeFilterInput(reader_);
    endInputRelay();
    abandonWavWriter(&wav_);
  }

  bool openInput(StepError *error) override {
    warnings_ = inputWarnings(job_.input, job_.inputIsStream);
    std::string modulePath;
    if (job_.inputIsStream) {
      /* The module reads a stream through a pipe of flthost's own, which a
       * thread feeds from standard input or the pipe the user named. */
      FileIdentity none;
      std::string cause;
      stream_ = openInputFile(job_.input, &none, &cause);
      if (stream_ == nullptr) {
        error->text = cause;
        return false;
      }
      if (!startInputRelay(stream_, &relay_, &error->text)) return false;
      relayStarted_ = true;
      modulePath = relay_.name;
    } else {
      std::string problem = inputProblem(job_.input);
      if (!problem.empty()) {
        error->text = "cannot open it: " + problem;
        return false;
      }
      if (!ansiPathForModule(job_.input, &modulePath, &error->text)) return false;
    }
    uint16_t bitsPerSample = 0;
    reader_ = module_.openFilterInput(modulePath.c_str(), &sampleRate_, &bitsPerSample, &channels_,
                                      0, &chunkSize_);
    if (reader_ == nullptr) {
      error->text = job_.inputIsStream
                        ? std::string(
                              "the module cannot open the stream (not Ogg Vorbis, Ogg Opus "
                              "or FLAC in Ogg, or damaged)")
                        : "the module cannot open it (" + whyNotOpened(job_.input) + ")";
      return false;
    }
    if (bitsPerSample != 32 || channels_ == 0) {
      error->text = "the module reports " + std::to_string(bitsPerSample) + " bits and " +
                    std::to_string(channels_) + " channels; expected 32-bit floats";
      return false;
    }
    readSize_ = options_.readSize > 0 ? options_.readSize : chunkSize_ > 0 ? chunkSize_ : 8192;
    decodedSize_ = static_cast<uint32_t>(module_.filterGetFileSize(reader_));
    frameBytes_ = static_cast<size_t>(channels_) * sizeof(float);
    request_.resize(static_cast<size_t>(readSize_));
    return true;
  }

  int64_t size() const override { return decodedSize_; }

  bool openOutput(OutputFile *output, StepError *error) override {
    error->side = failedWriting;
    FILE *file = openOutputStream(output, &error->text);
    if (file == nullptr) return false;
    std::string unused;
    if (!startWavWriterOnFile(&wav_, file, outputNameInWriter(), sampleRate_, channels_,
                              options_.bitsPerSample, &unused))
      return false; /* the shared words for a failed write */
    return true;
  }

  PumpStep pump(StepError *error) override {
    PumpStep step;
    int32_t got = module_.readFilterInput(reader_, request_.data(), readSize_);
    if (got < 0 || got > readSize_) {
      error->text = "the module returned " + std::to_string(got) + " for a read of " +
                    std::to_string(readSize_) + " bytes";
      step.outcome = pumpFailed;
      return step;
    }
    totalBytes_ += got;
    if (!writeWholeFrames(got)) {
      error->side = failedWriting;
      step.outcome = pumpFailed;
      return step;
    }
    step.done = totalBytes_;
    step.audioSeconds = static_cast<double>(got) / (static_cast<double>(frameBytes_) * sampleRate_);
    step.outcome = got < readSize_ ? pumpEnded : pumpMore;
    return step;
  }

  bool finish(StepError *error) override {
    if (!pending_.empty()) {
      error->text = "the audio ended inside a frame (" + std::to_string(pending_.size()) +
                    " bytes left over)";
      return false;
    }
    module_.closeFilterInput(reader_);
    reader_ = nullptr;
    if (!endInputRelay()) {
      error->text = "reading it failed";
      return false;
    }
    /* A stream on standard output keeps its header of unknown length. */
    rf64_ = wav_.seekable && wavIsRf64(wav_);
    std::string unused;
    if (!finishWavWriter(&wav_, &unused)) {
      error->side = failedWriting;
      return false;
    }
    return true;
  }

  std::string report() const override {
    int64_t frameCount = totalBytes_ / static_cast<int64_t>(frameBytes_);
    return job_.input + " -> " + job_.output + ": " + std::to_string(sampleRate_) + " Hz, " +
           channelCountText(channels_) + ", " + std::to_string(frameCount) + " frames, " +
           std::to_string(options_.bitsPerSample) +
           (options_.bitsPerSample == 32 ? "-bit float" : "-bit PCM") +
           (rf64_ ? ", RF64 (over 4 GiB)" : "");
  }

  std::vector<std::string> warnings() const override { return warnings_; }

 private:
  std::string outputNameInWriter() const {
    return isStandardStream(job_.output) ? std::string("standard output") : job_.output;
  }

  /* A request may end inside a float; whole frames go to the WAV file and
   * the rest waits for the next request. False when the write failed. */
  bool writeWholeFrames(int32_t got) {
    std::string unused;
    if (pending_.empty() && got % frameBytes_ == 0) {
      /* The usual case, whole frames and nothing waiting: written straight
       * from the request. */
      size_t whole = got / frameBytes_;
      return whole == 0 || writeWavFrames(&wav_, reinterpret_cast<const float *>(request_.data()),
                                          whole, &unused);
    }
    pending_.insert(pending_.end(), request_.begin(), request_.begin() + got);
    size_t whole = pending_.size() / frameBytes_;
    if (whole == 0) return true;
    frames_.resize(whole * channels_);
    memcpy(frames_.data(), pending_.data(), whole * frameBytes_);
    pending_.erase(pending_.begin(), pending_.begin() + whole * frameBytes_);
    return writeWavFrames(&wav_, frames_.data(), whole, &unused);
  }

  /* Ends the relay of a stream input once the module has closed its end
   * (or never opened it); false when reading the stream failed. */
  bool endInputRelay() {
    bool ok = true;
    if (relayStarted_) ok = endRelay(&relay_);
    relayStarted_ = false;
    if (stream_ != nullptr && stream_ != stdin) fclose(stream_);
    stream_ = nullptr;
    return ok;
  }

  const FilterModule &module_;
  const DecodeOptions &options_;
  const BatchJob job_;
  std::vector<std::string> warnings_;
  FILE *stream_ = nullptr; /* a stream input: stdin (not owned) or a pipe by name (owned) */
  StreamRelay relay_;      /* feeds stream_ to the module */
  bool relayStarted_ = false;
  OggReader *reader_ = nullptr; /* the module's handle, owned */
  int32_t sampleRate_ = 0;
  uint16_t channels_ = 0;
  int32_t chunkSize_ = 0;
  int32_t readSize_ = 0;    /* bytes per request */
  int64_t decodedSize_ = 0; /* the module's decoded size; 0 when unknown */
  size_t frameBytes_ = 0;
  WavWriter wav_; /* owns the output's file once started */
  std::vector<unsigned char> request_;
  std::vector<unsigned char> pending_; /* bytes of a frame that a request cut */
  std::vector<float> frames_;
  int64_t totalBytes_ = 0;
  bool rf64_ = false;
};

} // namespace

int runDecode(const FilterModule &module, int argc, char **argv) {
  const char *command = "flthost decode";
  DecodeOptions options;
  if (!parseOptions(argc, argv, &options)) return exitUsage;
  std::vector<BatchJob> jobs;
  int status = exitOk;
  if (!planBatch(command, options.batch, ".wav", "IN.ogg OUT.wav", "IN.ogg", &jobs, &status))
    return status;
  BatchCommand batch;
  batch.name = command;
  batch.progressLabel = "decoding";
  batch.makeConversion = [&](const BatchJob &job) {
    return std::unique_ptr<Conversion>(new DecodeConversion(module, options, job));
  };
  return runBatch(batch, options.batch, jobs);
}
