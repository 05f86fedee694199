/*
 * The writer's analysis worker natively, under the sanitizers: the stream
 * is the same to the byte with the worker and without it (the stand-in
 * reporting one processor), and no thread, event or module reference
 * outlives the save.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host/entry_points.h"
#include "native_files.h"
#include "win32_shim_control.h"

namespace {

/* Settings words as the host stores them. */
SettingsWord vbrWord(uint32_t position) { return position * 4 + 1; }
SettingsWord cbrWord(uint32_t kbps) { return kbps * 4 + 3; }

std::vector<unsigned char> writeWith(const std::string &path, const std::vector<unsigned char> &samples,
                                     int channels, SettingsWord settings) {
  int32_t chunk = 0;
  OggWriter *writer = OpenFilterOutput(path.c_str(), 44100, 16, (uint16_t)channels, 0, &chunk, settings);
  if (writer == nullptr) return {};
  const int32_t step = 4096 * channels;
  for (size_t at = 0; at < samples.size(); at += (size_t)step) {
    int32_t count = samples.size() - at < (size_t)step ? (int32_t)(samples.size() - at) : step;
    WriteFilterOutput(writer, samples.data() + at, count);
  }
  if (CloseFilterOutput(writer) != 0) return {};
  return nativeReadFile(path);
}

TEST(NativeWorker, StreamsWithAndWithoutTheWorkerAreTheSameAndNothingOutlivesThem) {
  shimFixTickCount(0x5e41a1u);
  struct Case {
    const char *name;
    int channels;
    SettingsWord settings;
  };
  const Case cases[] = {{"VBR 3 stereo", 2, vbrWord(500)}, {"CBR 192 stereo", 2, cbrWord(192)},
                        {"CBR 128 mono", 1, cbrWord(128)}};
  NativeScratch scratch;
  const int handles = shimOpenHandleCount();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> samples = nativeToneSamples(20 * 44100, c.channels, 44100);
    // Without a worker that really ran, the comparison would hold trivially.
    shimSetProcessorCount(4);
    const long startedBefore = shimStartedThreadCount();
    const std::vector<unsigned char> threaded = writeWith(scratch.path("threaded.ogg"), samples, c.channels, c.settings);
    const long startedThreaded = shimStartedThreadCount() - startedBefore;
    shimSetProcessorCount(1);
    const std::vector<unsigned char> single = writeWith(scratch.path("single.ogg"), samples, c.channels, c.settings);
    const long startedSingle = shimStartedThreadCount() - startedBefore - startedThreaded;
    shimSetProcessorCount(0);
    EXPECT_EQ(startedThreaded, 1) << "the save on four processors ran one worker";
    EXPECT_EQ(startedSingle, 0) << "the save on one processor ran on the host's thread only";
    ASSERT_FALSE(threaded.empty());
    EXPECT_TRUE(threaded == single);
    EXPECT_EQ(shimRunningThreadCount(), 0);
    EXPECT_EQ(shimModuleReferences(), 0);
    EXPECT_EQ(shimOpenHandleCount(), handles);
  }
  shimUseRealTicks();
}

} // namespace
