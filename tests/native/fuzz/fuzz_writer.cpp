/*
 * The writer on any format, settings word and samples: open, writes of
 * chosen byte counts (odd, negative, zero), close. Besides the sanitizers:
 * a refused open leaves no file, handle or block and leaves the chunk size
 * alone; an accepted one reports 128 x bits x channels, and its close leaves
 * a closed file and nothing else. Each save is made twice, on one thread
 * (the stand-in reporting one processor) and with a chosen number of
 * workers forced: the two give the same results and the same file to the
 * byte.
 */
#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "fuzz_input_file.h"
#include "encoder/block_pipeline.h"
#include "host/entry_points.h"
#include "win32_shim_control.h"

/*
 * The writer maps NaN to 0 and holds every float sample within its limit
 * (encoderSampleLimit), the range libvorbis computes in without overflow;
 * the kept input regressions/fuzz_writer/huge-float-samples checks that
 * limit. Set this to false to have the target keep floats within +/-2^30
 * (host scale) and map NaN to 0 itself, as it did before the writer did.
 */
const bool writerLimitsHostFloats = true;

static void limitHostFloats(std::vector<uint8_t> &samples) {
  const float limit = 1073741824.0f;
  for (size_t i = 0; i + 4 <= samples.size(); i += 4) {
    float value;
    memcpy(&value, &samples[i], 4);
    if (isnan(value)) value = 0.0f;
    if (value > limit) value = limit;
    if (value < -limit) value = -limit;
    memcpy(&samples[i], &value, 4);
  }
}

static void require(bool condition) {
  if (!condition) abort();
}

static bool exists(const char *path) {
  struct stat status;
  return stat(path, &status) == 0;
}

/* One host write: the count handed over and the bytes behind it. */
struct HostWrite {
  int32_t count;
  std::vector<uint8_t> samples;
};

/* What one save left. */
struct SaveOutcome {
  bool opened;
  std::vector<int32_t> results;
  int32_t closeResult;
  std::vector<uint8_t> file;
};

static std::vector<uint8_t> readBack(const char *path) {
  std::vector<uint8_t> bytes;
  FILE *file = fopen(path, "rb");
  if (file == nullptr) return bytes;
  uint8_t buffer[65536];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + got);
  fclose(file);
  return bytes;
}

/* Opens, makes the writes, closes, with the checks of every save. */
static SaveOutcome saveOnce(const char *path, int32_t rate, uint16_t bits, uint16_t channels,
                            SettingsWord word, const std::vector<HostWrite> &writes) {
  SaveOutcome outcome = {false, {}, -1, {}};
  unlink(path);
  const int handlesBefore = shimOpenHandleCount();
  const long blocksBefore = shimLiveLocalBlocks();
  int32_t chunk = -5;
  OggWriter *writer = OpenFilterOutput(path, rate, bits, channels, 0, &chunk, word);
  if (writer == nullptr) {
    require(chunk == -5);
    require(!exists(path));
    require(shimOpenHandleCount() == handlesBefore && shimLiveLocalBlocks() == blocksBefore);
    return outcome;
  }
  outcome.opened = true;
  require(chunk == 128 * bits * channels);
  for (const HostWrite &write : writes) {
    int32_t written =
        WriteFilterOutput(writer, write.count > 0 ? write.samples.data() : nullptr, write.count);
    require(written == write.count || written == 0);
    outcome.results.push_back(written);
  }
  outcome.closeResult = CloseFilterOutput(writer);
  require(outcome.closeResult == 0);
  require(exists(path));
  require(shimOpenHandleCount() == handlesBefore && shimLiveLocalBlocks() == blocksBefore);
  require(shimRunningThreadCount() == 0);
  require(shimBadCloseCount() == 0);
  outcome.file = readBack(path);
  return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  static const int32_t rates[] = {8000,   11025, 22050, 44100,  48000,     96000,
                                  192000, 1,     0,     -44100, 2147483647};
  int32_t rate =
      input.ConsumeBool() ? input.PickValueInArray(rates) : input.ConsumeIntegral<int32_t>();
  static const uint16_t widths[] = {8, 16, 24, 32, 0, 1, 12, 64};
  uint16_t bits = input.PickValueInArray(widths);
  static const uint16_t channelCounts[] = {1, 2, 0, 3, 65535};
  uint16_t channels = input.PickValueInArray(channelCounts);
  SettingsWord word = input.ConsumeIntegral<uint32_t>();

  const int32_t workers = input.ConsumeIntegralInRange<int32_t>(1, maxSaveWorkers);
  const char *path = fuzzInputPath().c_str();

  // Up to about two seconds of audio, in calls of chosen sizes.
  std::vector<HostWrite> writes;
  size_t budget = (size_t)(rate > 0 && rate < 200000 ? rate : 48000) * 2 *
                  (channels < 3 ? channels : 2) * bits / 8;
  for (int call = 0; call < 64 && input.remaining_bytes() > 0 && budget > 0; ++call) {
    int32_t count;
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: count = -input.ConsumeIntegralInRange<int32_t>(1, 1 << 20); break;
    case 1: count = 0; break;
    default: count = input.ConsumeIntegralInRange<int32_t>(1, 65536); break;
    }
    if (count > 0 && (size_t)count > budget) count = (int32_t)budget;
    std::vector<uint8_t> samples = input.ConsumeBytes<uint8_t>(count > 0 ? (size_t)count : 0);
    // Samples run out before the count does: repeat what there is.
    if (count > 0) {
      size_t have = samples.size();
      samples.resize((size_t)count);
      for (size_t i = have; i < samples.size(); ++i)
        samples[i] = have ? samples[i % have] : (uint8_t)i;
      budget -= (size_t)count;
      if (bits == 32 && !writerLimitsHostFloats) limitHostFloats(samples);
    }
    writes.push_back({count, samples});
  }

  // The serial number is the tick count: fixed, the files compare whole.
  shimFixTickCount(0x5eed0002u);
  shimSetProcessorCount(1);
  const SaveOutcome alone = saveOnce(path, rate, bits, channels, word, writes);
  shimSetProcessorCount(0);
  setSaveWorkersForTesting(workers);
  const SaveOutcome spread = saveOnce(path, rate, bits, channels, word, writes);
  setSaveWorkersForTesting(0);
  shimUseRealTicks();
  require(alone.opened == spread.opened);
  require(alone.results == spread.results);
  require(alone.file == spread.file);
  return 0;
}
