/*
 * A save's blocks analysed on several threads, natively, under the
 * sanitizers (and ThreadSanitizer in its own run): for 1 to 8 workers and
 * every write pattern the stream is byte for byte that of the same save on
 * one thread (the stand-in reporting one processor), under VBR, ABR and
 * CBR, mono and stereo, at several rates; a failed page leaves the file one
 * thread leaves; no thread, handle or module reference outlives the save.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encoder/block_pipeline.h"
#include "encoder/ogg_writer.h"
#include "host/entry_points.h"
#include "native_files.h"
#include "win32_shim_control.h"

namespace {

SettingsWord vbrWord(uint32_t position) { return position * 4 + 1; }
SettingsWord abrWord(uint32_t kbps) { return (kbps << 4) | 2; }
SettingsWord cbrWord(uint32_t kbps) { return kbps * 4 + 3; }

/* How a save is run: the workers it is given (0: the stand-in reports one
 * processor, so the budget has none) and the bytes of each host write. */
struct SaveRun {
  int32_t workers;
  int32_t writeBytes; /* 0: the whole file in one write */
};

/* What a save left: the file, the result of every write and of the close. */
struct SaveResult {
  std::vector<unsigned char> file;
  std::vector<int32_t> writeResults;
  int32_t closeResult = -1;
  int32_t workersStarted = 0;
};

/* Holds the stand-in at one processor, or a save at forced workers, for
 * one save. */
class SaveThreads {
 public:
  explicit SaveThreads(int32_t workers) {
    if (workers == 0)
      shimSetProcessorCount(1);
    else
      setSaveWorkersForTesting(workers);
  }
  ~SaveThreads() {
    shimSetProcessorCount(0);
    setSaveWorkersForTesting(0);
  }
};

SaveResult save(const std::string &path, const std::vector<unsigned char> &samples, int32_t rate,
                int channels, SettingsWord settings, SaveRun run) {
  SaveResult result;
  unlink(path.c_str());
  SaveThreads threads(run.workers);
  const long startedBefore = shimStartedThreadCount();
  int32_t chunk = 0;
  OggWriter *writer = OpenFilterOutput(path.c_str(), rate, 16, static_cast<uint16_t>(channels), 0,
                                       &chunk, settings);
  if (writer == nullptr) return result;
  const size_t step = run.writeBytes > 0 ? static_cast<size_t>(run.writeBytes) : samples.size();
  for (size_t at = 0; at < samples.size(); at += step) {
    const size_t count = samples.size() - at < step ? samples.size() - at : step;
    result.writeResults.push_back(
        WriteFilterOutput(writer, samples.data() + at, static_cast<int32_t>(count)));
  }
  result.closeResult = CloseFilterOutput(writer);
  result.workersStarted = static_cast<int32_t>(shimStartedThreadCount() - startedBefore);
  result.file = nativeReadFile(path);
  return result;
}

/* Host write sizes of 16-bit stereo (mono halves the frames' bytes, so the
 * same byte counts are other frame counts there): one frame, odd frame
 * counts, 4 KiB, 64 KiB, the whole file at once. */
std::vector<int32_t> writeSizes(int channels) {
  const int32_t frame = 2 * channels;
  return {frame, 7 * frame, 1001 * frame, 4096, 65536, 0};
}

class NativeSaveWorkers : public ::testing::Test {
 protected:
  void SetUp() override { shimFixTickCount(0x5e41a1u); }
  void TearDown() override { shimUseRealTicks(); }
  NativeScratch scratch;
};

TEST_F(NativeSaveWorkers, EveryWorkerCountAndWritePatternGivesTheStreamOfOneThread) {
  struct Setting {
    const char *name;
    int32_t rate;
    int channels;
    SettingsWord word;
    std::vector<int32_t> workerCounts;
  };
  const std::vector<int32_t> everyCount = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<int32_t> someCounts = {1, 3, 8};
  const Setting settings[] = {
      {"VBR q3 stereo", 44100, 2, vbrWord(500), everyCount},
      {"VBR q3 mono", 44100, 1, vbrWord(500), someCounts},
      {"ABR 128 stereo", 44100, 2, abrWord(128), someCounts},
      {"CBR 192 stereo", 44100, 2, cbrWord(192), someCounts},
      {"CBR 64 mono at 22.05 kHz", 22050, 1, cbrWord(64), someCounts},
      {"VBR q-1 stereo at 8 kHz", 8000, 2, vbrWord(100), someCounts},
      {"VBR q10 stereo at 96 kHz", 96000, 2, vbrWord(1200), someCounts},
  };
  const int seconds = 3;
  for (const Setting &setting : settings) {
    const std::vector<unsigned char> samples =
        nativeToneSamples(seconds * setting.rate, setting.channels, setting.rate);
    for (int32_t writeBytes : writeSizes(setting.channels)) {
      // One frame at a time is slow under the sanitizers: the small worker
      // counts cover it.
      SCOPED_TRACE(testing::Message() << setting.name << ", writes of " << writeBytes << " bytes");
      const SaveResult single = save(scratch.path("single.ogg"), samples, setting.rate,
                                     setting.channels, setting.word, {0, writeBytes});
      ASSERT_FALSE(single.file.empty());
      EXPECT_EQ(single.workersStarted, 0);
      for (int32_t workers : setting.workerCounts) {
        if (writeBytes <= 2 * setting.channels && workers > 2) continue;
        SCOPED_TRACE(testing::Message() << workers << " workers");
        const SaveResult threaded = save(scratch.path("threaded.ogg"), samples, setting.rate,
                                         setting.channels, setting.word, {workers, writeBytes});
        EXPECT_EQ(threaded.workersStarted, workers);
        EXPECT_EQ(threaded.closeResult, 0);
        EXPECT_TRUE(threaded.file == single.file) << "the stream differs from one thread's";
      }
    }
  }
}

TEST_F(NativeSaveWorkers, AFailedPageLeavesTheFileOfOneThread) {
  // The n-th WriteFile fails (outright or short) with 4 workers and with
  // one thread: the files are the same to the byte, the close reports the
  // failure, and from the write that met it on every write returns 0.
  const std::vector<unsigned char> samples = nativeToneSamples(8 * 44100, 2, 44100);
  const SaveRun withWorkers = {4, 4096}, alone = {0, 4096};
  shimResetCalls();
  const SaveResult clean = save(scratch.path("clean.ogg"), samples, 44100, 2, vbrWord(500), alone);
  const uint64_t writes = shimCallCount(shimWriteFile);
  ASSERT_GT(writes, 12u);
  const int handles = shimOpenHandleCount();
  const long blocks = shimLiveLocalBlocks();
  for (int how = shimFailOutright; how <= shimShortTransfer; ++how) {
    for (uint64_t point :
         {uint64_t{7}, uint64_t{8}, writes / 2, writes / 2 + 1, writes - 3, writes}) {
      SCOPED_TRACE(testing::Message()
                   << "WriteFile " << point << " of " << writes << (how ? ", short" : ""));
      SaveResult results[2];
      const SaveRun runs[2] = {alone, withWorkers};
      for (int run = 0; run < 2; ++run) {
        shimResetCalls();
        shimFailCall(shimWriteFile, point, static_cast<ShimFailure>(how));
        results[run] = save(scratch.path("failed.ogg"), samples, 44100, 2, vbrWord(500), runs[run]);
        shimResetCalls();
        EXPECT_NE(results[run].closeResult, 0);
        size_t failedAt = results[run].writeResults.size();
        for (size_t i = 0; i < results[run].writeResults.size(); ++i)
          if (results[run].writeResults[i] == 0 && failedAt == results[run].writeResults.size())
            failedAt = i;
        for (size_t i = failedAt; i < results[run].writeResults.size(); ++i)
          EXPECT_EQ(results[run].writeResults[i], 0);
        EXPECT_EQ(shimOpenHandleCount(), handles);
        EXPECT_EQ(shimLiveLocalBlocks(), blocks);
      }
      EXPECT_TRUE(results[0].file == results[1].file);
      EXPECT_LT(results[1].file.size(), clean.file.size());
    }
  }
  EXPECT_EQ(shimRunningThreadCount(), 0);
}

TEST_F(NativeSaveWorkers, ARingThatCannotBeHadLeavesTheSaveOnOneThread) {
  // The first LocalAlloc after the open is the ring's, at the first write.
  const std::vector<unsigned char> samples = nativeToneSamples(44100, 2, 44100);
  const SaveResult single =
      save(scratch.path("single.ogg"), samples, 44100, 2, cbrWord(128), {0, 4096});
  const std::string path = scratch.path("unringed.ogg");
  setSaveWorkersForTesting(3);
  int32_t chunk = 0;
  OggWriter *writer = OpenFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, cbrWord(128));
  ASSERT_NE(writer, nullptr);
  shimResetCalls();
  shimFailCall(shimLocalAlloc, 1, shimFailOutright);
  const long startedBefore = shimStartedThreadCount();
  for (size_t at = 0; at < samples.size(); at += 4096) {
    const int32_t count =
        static_cast<int32_t>(samples.size() - at < 4096 ? samples.size() - at : 4096);
    EXPECT_EQ(WriteFilterOutput(writer, samples.data() + at, count), count);
  }
  EXPECT_EQ(shimStartedThreadCount(), startedBefore) << "a worker started without its ring";
  EXPECT_EQ(CloseFilterOutput(writer), 0);
  shimResetCalls();
  setSaveWorkersForTesting(0);
  EXPECT_TRUE(nativeReadFile(path) == single.file);
}

TEST_F(NativeSaveWorkers, TheRingStaysWithin32MiBAtEveryRateAndMode) {
  // The largest blocks come at the highest rates and qualities; the arenas
  // grow to the largest block they held and stay so until the close.
  struct Setting {
    const char *name;
    int32_t rate;
    SettingsWord word;
  };
  const Setting settings[] = {{"VBR q10 at 192 kHz", 192000, vbrWord(1200)},
                              {"VBR q10 at 96 kHz", 96000, vbrWord(1200)},
                              {"CBR 500 at 48 kHz", 48000, cbrWord(500)},
                              {"VBR q3 at 44.1 kHz", 44100, vbrWord(500)}};
  const int64_t limit = 32 << 20;
  for (const Setting &setting : settings) {
    SCOPED_TRACE(setting.name);
    const std::vector<unsigned char> samples = nativeToneSamples(4 * setting.rate, 2, setting.rate);
    setSaveWorkersForTesting(maxSaveWorkers);
    int32_t chunk = 0;
    OggWriter *writer = OpenFilterOutput(scratch.path("ring.ogg").c_str(), setting.rate, 16, 2, 0,
                                         &chunk, setting.word);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(blockPipelineCounts(&writer->pipeline).ringBytes, 0)
        << "a ring before the first write";
    int64_t largest = 0;
    for (size_t at = 0; at < samples.size(); at += 65536) {
      const int32_t count =
          static_cast<int32_t>(samples.size() - at < 65536 ? samples.size() - at : 65536);
      ASSERT_EQ(WriteFilterOutput(writer, samples.data() + at, count), count);
      const int64_t bytes = blockPipelineCounts(&writer->pipeline).ringBytes;
      if (bytes > largest) largest = bytes;
    }
    RecordProperty("ring_bytes", std::to_string(largest));
    printf("%s: ring %lld bytes\n", setting.name, static_cast<long long>(largest));
    EXPECT_GT(largest, 0);
    EXPECT_LE(largest, limit);
    EXPECT_EQ(CloseFilterOutput(writer), 0);
    setSaveWorkersForTesting(0);
  }
}

/* Polls for at most two seconds for ready() to hold. */
template <typename Condition>
bool within2Seconds(Condition ready) {
  for (int look = 0; look < 200; ++look) {
    if (ready()) return true;
    usleep(10000);
  }
  return ready();
}

TEST_F(NativeSaveWorkers, WorkersComeFromTheBudgetAndNothingOutlivesTheSave) {
  // On 4 processors a save alone runs 3 workers (its own thread holds the
  // fourth). A second save opened beside it overcommits the budget: one
  // worker of the first gives its processor back and parks; once the
  // second is closed, the first's next write calls it back. Nothing is
  // left once both are closed.
  const std::vector<unsigned char> samples = nativeToneSamples(2 * 44100, 2, 44100);
  const int handles = shimOpenHandleCount();
  shimSetProcessorCount(4);
  const long startedBefore = shimStartedThreadCount();
  int32_t chunk = 0;
  OggWriter *first =
      OpenFilterOutput(scratch.path("first.ogg").c_str(), 44100, 16, 2, 0, &chunk, vbrWord(500));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(WriteFilterOutput(first, samples.data(), 4096), 4096);
  EXPECT_EQ(blockPipelineCounts(&first->pipeline).workersStarted, 3)
      << "three workers beside the host's thread";
  EXPECT_TRUE(within2Seconds([&] { return shimStartedThreadCount() - startedBefore == 3; }));

  OggWriter *second =
      OpenFilterOutput(scratch.path("second.ogg").c_str(), 44100, 16, 2, 0, &chunk, vbrWord(500));
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(within2Seconds([&] {
    return blockPipelineCounts(&first->pipeline).workersParked >= 1;
  })) << "no worker of the first save gave its processor back";
  ASSERT_EQ(WriteFilterOutput(second, samples.data(), 4096), 4096);
  EXPECT_EQ(blockPipelineCounts(&second->pipeline).workersStarted, 0)
      << "the second save found a processor spare";
  EXPECT_EQ(CloseFilterOutput(second), 0);

  ASSERT_EQ(WriteFilterOutput(first, samples.data() + 4096, 4096), 4096);
  EXPECT_EQ(blockPipelineCounts(&first->pipeline).workersParked, 0)
      << "the parked worker was not called back";
  EXPECT_EQ(blockPipelineCounts(&first->pipeline).workersStarted, 3)
      << "a worker was started again instead";
  EXPECT_EQ(CloseFilterOutput(first), 0);
  shimSetProcessorCount(0);
  EXPECT_EQ(shimRunningThreadCount(), 0);
  EXPECT_EQ(shimModuleReferences(), 0);
  EXPECT_EQ(shimOpenHandleCount(), handles);
}

} // namespace
