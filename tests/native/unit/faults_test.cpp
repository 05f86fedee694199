/*
 * Native fault injection through the Win32 stand-in, under the sanitizers
 * and LeakSanitizer: every ReadFile, SetFilePointer, GetFileSizeEx and
 * LocalAlloc of the reader, every WriteFile and LocalAlloc of the writer,
 * made to fail one at a time. Nothing may be left open or allocated, and
 * every run must end.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <vector>

#include "host/entry_points.h"
#include "native_files.h"
#include "win32_shim_control.h"

namespace {

// Writes one fixture through the module's own writer in a single call and requires every byte to
// be taken. It returns void because the ASSERT macros can only be used in such a function.
void writeFile(const std::string &path, int frames, int rate, int channels) {
  std::vector<unsigned char> samples = nativeToneSamples(frames, channels, rate);
  int32_t chunk = 0;
  OggWriter *writer = OpenFilterOutput(path.c_str(), rate, 16, (uint16_t)channels, 0, &chunk, 0);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(WriteFilterOutput(writer, samples.data(), (int32_t)samples.size()),
            (int32_t)samples.size());
  ASSERT_EQ(CloseFilterOutput(writer), 0);
}

/* Open, size, description, reads of 5000 bytes until one is short, close. */
std::vector<unsigned char> readAll(const std::string &path, bool *opened) {
  std::vector<unsigned char> stream;
  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = OpenFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
  *opened = reader != nullptr;
  if (reader == nullptr) return stream;
  char text[1100];
  FilterGetFileSize(reader);
  FilterOptionsString(reader, text);
  std::vector<unsigned char> buffer(5000);
  // The cap turns a reader that never gives a short read into a run that still ends, after at most
  // 4000 * 5000 = 20,000,000 bytes.
  for (int call = 0; call < 4000; ++call) {
    int32_t got = ReadFilterInput(reader, buffer.data(), (int32_t)buffer.size());
    EXPECT_GE(got, 0);
    EXPECT_LE(got, (int32_t)buffer.size());
    // EXPECT does not stop the loop, so a negative count has to leave here, before it is used as
    // an iterator offset.
    if (got <= 0) break;
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + got);
    if (got < (int32_t)buffer.size()) break;
  }
  EXPECT_EQ(CloseFilterInput(reader), 0);
  return stream;
}

// Each test gets a fresh chain of three half-second links with 22050, 11025 and 22050 frames. Rate
// and channel count change at both joins, so the injected failures also fall where the reader
// passes from one link to the next.
class NativeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<unsigned char> chained;
    const int rates[3] = {44100, 22050, 44100};
    const int channelCounts[3] = {2, 1, 2};
    for (int link = 0; link < 3; ++link) {
      std::string part = scratch.path("link" + std::to_string(link) + ".ogg");
      writeFile(part, rates[link] / 2, rates[link], channelCounts[link]);
      std::vector<unsigned char> bytes = nativeReadFile(part);
      chained.insert(chained.end(), bytes.begin(), bytes.end());
    }
    path = scratch.path("chained.ogg");
    ASSERT_TRUE(nativeWriteFile(path, chained));
    // Drops the calls spent on making the fixture, so that a test counts only its own.
    shimResetCalls();
  }
  void TearDown() override { shimResetCalls(); }
  NativeScratch scratch;
  std::string path;
};

TEST_F(NativeFaults, EveryReaderCallThatFailsEndsWithNothingLeftBehind) {
  bool opened = false;
  // Handles and blocks are compared with their counts before the first open, not with zero, so
  // whatever the process already holds does not matter.
  const int handles = shimOpenHandleCount();
  const long blocks = shimLiveLocalBlocks();
  std::vector<unsigned char> clean = readAll(path, &opened);
  ASSERT_TRUE(opened);
  const ShimService services[] = {shimReadFile, shimSetFilePointer, shimGetFileSize, shimLocalAlloc,
                                  shimCreateFile};
  for (ShimService service : services) {
    shimResetCalls();
    readAll(path, &opened);
    // A run without faults tells how often the service is called. Up to the injected failure a
    // faulty run makes the same calls, so every point from 1 to total is reached.
    const uint64_t total = shimCallCount(service);
    for (int how = shimFailOutright; how <= shimShortTransfer; ++how) {
      // Only a call that moves bytes can move too few of them, and of the reader's services that
      // is ReadFile alone.
      if (how == shimShortTransfer && service != shimReadFile) continue;
      for (uint64_t point = 1; point <= total; ++point) {
        SCOPED_TRACE(::testing::Message() << "service " << service << " call " << point << " of "
                                          << total << " kind " << how);
        shimResetCalls();
        shimFailCall(service, point, (ShimFailure)how);
        std::vector<unsigned char> got = readAll(path, &opened);
        // The content after a fault is not compared. The stream may differ from the clean one, but
        // may exceed its size by no more than 16384 bytes.
        EXPECT_LE(got.size(), clean.size() + 16384u);
        EXPECT_EQ(shimOpenHandleCount(), handles);
        EXPECT_EQ(shimLiveLocalBlocks(), blocks);
      }
    }
  }
  EXPECT_EQ(shimBadCloseCount(), 0);
}

TEST_F(NativeFaults, EveryWriterCallThatFailsEndsWithNothingLeftBehind) {
  const std::string out = scratch.path("out.ogg");
  std::vector<unsigned char> samples = nativeToneSamples(44100, 2, 44100);
  // Runs one whole encode and returns whether the open succeeded. When asked, it also stores how
  // many WriteFile calls had been counted by the time the open returned.
  auto runWriter = [&](uint64_t *writesInOpen) {
    // Without this, a file left by the previous run would make the check after a refused open
    // fail.
    unlink(out.c_str());
    // A value no open would sensibly give: finding it unchanged shows that a refused open left the
    // caller's variable alone.
    int32_t chunk = -5;
    OggWriter *writer = OpenFilterOutput(out.c_str(), 44100, 16, 2, 0, &chunk, 0);
    if (writesInOpen) *writesInOpen = shimCallCount(shimWriteFile);
    if (writer == nullptr) {
      EXPECT_EQ(chunk, -5);
      EXPECT_FALSE(nativeFileExists(out));
      return false;
    }
    // The 176400 bytes go out as ten blocks of 16384 and a last one of 12560.
    for (size_t start = 0; start < samples.size(); start += 16384) {
      size_t count = samples.size() - start < 16384 ? samples.size() - start : 16384;
      // The result is ignored on purpose: after a failed write the host keeps writing and then
      // closes, and the writer has to bear both.
      WriteFilterOutput(writer, samples.data() + start, (int32_t)count);
    }
    CloseFilterOutput(writer);
    return true;
  };
  const int handles = shimOpenHandleCount();
  const long blocks = shimLiveLocalBlocks();
  uint64_t headerWrites = 0;
  // This run comes straight after the reset in SetUp, so the count it stores holds only the writes
  // of its own open.
  ASSERT_TRUE(runWriter(&headerWrites));
  const ShimService services[] = {shimWriteFile, shimLocalAlloc, shimCreateFile};
  for (ShimService service : services) {
    shimResetCalls();
    runWriter(nullptr);
    const uint64_t total = shimCallCount(service);
    for (int how = shimFailOutright; how <= shimShortTransfer; ++how) {
      if (how == shimShortTransfer && service != shimWriteFile) continue;
      for (uint64_t point = 1; point <= total; ++point) {
        SCOPED_TRACE(::testing::Message()
                     << "service " << service << " call " << point << " of " << total);
        shimResetCalls();
        shimFailCall(service, point, (ShimFailure)how);
        bool opened = runWriter(nullptr);
        // Writes up to headerWrites happen inside the open, so a failure there must refuse it,
        // while a later one finds the writer already open. If the open made 3 writes, points 1 to
        // 3 would refuse and point 4 would not.
        if (service == shimWriteFile) EXPECT_EQ(opened, point > headerWrites);
        EXPECT_EQ(shimOpenHandleCount(), handles);
        EXPECT_EQ(shimLiveLocalBlocks(), blocks);
      }
    }
  }
  EXPECT_EQ(shimBadCloseCount(), 0);
}

} // namespace
