/*
 * Every call the module makes to the system, made to fail one at a time:
 * each WriteFile of the writer (header and audio pages), each ReadFile,
 * GetFileSizeEx and GetFileType of the reader (which reads at offsets), each
 * LocalAlloc, each CreateFileA, the reader's CreateThread, and the probe's
 * file and stream calls. For every point the test checks the documented
 * result, that nothing is left behind (no file handle, no block of either
 * heap, no stream, no thread still running, no file where a failed open
 * must leave none, nothing holding the file open) and, by getting there,
 * that nothing crashed or hung.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixture_files.h"
#include "module_faults.h"
#include "test_files.h"

namespace {

const double pi = 3.14159265358979323846;
const int sampleRate = 44100;
const int channels = 2;
const uint16_t bitsPerSample = 16;

std::vector<int16_t> toneFrames(int frames, uint32_t seed) {
  std::vector<int16_t> samples((size_t)frames * channels);
  uint32_t noise = seed;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      double value = 0.4 * sin(2 * pi * (220.0 + 110.0 * c + seed) * i / sampleRate) +
                     0.02 * ((double)(noise >> 16) / 32768.0 - 1.0);
      samples[(size_t)i * channels + c] = (int16_t)lrint(value * 32767.0);
    }
  }
  return samples;
}

/* Whether anyone (a leaked handle included) still holds the file open. */
bool nobodyHoldsOpen(const std::string &path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

/* The process limited to its lowest processor while the record lives (no
 * save then runs a worker); its own mask comes back at the end. */
class ProcessOnOneProcessor {
 public:
  ProcessOnOneProcessor() {
    DWORD_PTR system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &original_, &system);
    limited_ = SetProcessAffinityMask(GetCurrentProcess(), original_ & (~original_ + 1)) != 0;
  }
  ~ProcessOnOneProcessor() { SetProcessAffinityMask(GetCurrentProcess(), original_); }
  ProcessOnOneProcessor(const ProcessOnOneProcessor &) = delete;
  ProcessOnOneProcessor &operator=(const ProcessOnOneProcessor &) = delete;
  bool limited() const { return limited_ && processorsOfThisProcess() == 1; }

 private:
  DWORD_PTR original_ = 0;
  bool limited_ = false;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.loaded());
    ASSERT_TRUE(installModuleFaults(module->library));
  }
  void TearDown() override { removeModuleFaults(); }

  /* Writes a file through the module, fault-free. */
  void writeWithModule(const std::string &path, int frames, uint32_t seed) {
    std::vector<int16_t> samples = toneFrames(frames, seed);
    int32_t chunk = 0;
    OggWriter *writer =
        module->openFilterOutput(path.c_str(), sampleRate, bitsPerSample, channels, 0, &chunk, 0);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(module->writeFilterOutput(writer, samples.data(), (int32_t)(samples.size() * 2)),
              (int32_t)(samples.size() * 2));
    ASSERT_EQ(module->closeFilterOutput(writer), 0);
  }

  LoadedModule module;
  ScratchFolder folder;
};

const FaultKind bothKinds[] = {failOutright, shortTransfer};

/* ---------------------------------------------------------------- writer */

struct WriterRun {
  bool opened;
  int32_t chunk;
  std::vector<int32_t> writeResults;
  int32_t closeResult;
};

/* The writer's whole life: open, 6 writes of ~0.19 s, close. */
WriterRun runWriter(const FilterModule &module, const std::string &path,
                    const std::vector<int16_t> &samples, uint32_t *writeCallsInOpen) {
  WriterRun run = {false, -5, {}, 0};
  OggWriter *writer =
      module.openFilterOutput(path.c_str(), sampleRate, bitsPerSample, channels, 0, &run.chunk, 0);
  if (writeCallsInOpen) *writeCallsInOpen = faultCallCount(faultWriteFile);
  if (writer == nullptr) return run;
  run.opened = true;
  const size_t perCall = samples.size() / 6;
  for (size_t start = 0; start < samples.size(); start += perCall) {
    size_t count = samples.size() - start < perCall ? samples.size() - start : perCall;
    run.writeResults.push_back(
        module.writeFilterOutput(writer, samples.data() + start, (int32_t)(count * 2)));
  }
  run.closeResult = module.closeFilterOutput(writer);
  return run;
}

TEST_F(Faults, TheCountsSeeWhatAnOpenWriterHolds) {
  const Leftovers before = currentLeftovers();
  int32_t chunk = 0;
  OggWriter *writer = module->openFilterOutput(folder.path("held.ogg").c_str(), sampleRate,
                                               bitsPerSample, channels, 0, &chunk, 0);
  ASSERT_NE(writer, nullptr);
  const Leftovers open = currentLeftovers();
  EXPECT_EQ(open.fileHandles, before.fileHandles + 1);
  EXPECT_EQ(open.localBlocks, before.localBlocks + 1);
  EXPECT_GT(open.heapBlocks, before.heapBlocks + 10) << "the encoder's own blocks";
  EXPECT_EQ(module->closeFilterOutput(writer), 0);
  EXPECT_EQ(currentLeftovers(), before);
}

TEST_F(Faults, EveryWriteFileOfTheWriterFailsCleanly) {
  const std::vector<int16_t> samples = toneFrames(sampleRate * 2, 1);
  const std::string path = folder.path("out.ogg");
  const Leftovers before = currentLeftovers();

  resetFaultCounts();
  uint32_t headerWrites = 0;
  WriterRun clean = runWriter(*module, path, samples, &headerWrites);
  ASSERT_TRUE(clean.opened);
  const uint32_t allWrites = faultCallCount(faultWriteFile);
  ASSERT_GE(headerWrites, 4u) << "header pages: header and body each";
  ASSERT_GT(allWrites, headerWrites + 8) << "a few audio pages";
  ASSERT_EQ(currentLeftovers(), before);
  printf("fault points: WriteFile %u (%u of them header pages), each failing and short\n",
         allWrites, headerWrites);

  for (FaultKind kind : bothKinds) {
    for (uint32_t point = 1; point <= allWrites; ++point) {
      SCOPED_TRACE(::testing::Message() << "WriteFile " << point << " of " << allWrites
                                        << (kind == failOutright ? ", failing" : ", short"));
      resetFaultCounts();
      armFault(faultWriteFile, point, kind);
      WriterRun run = runWriter(*module, path, samples, nullptr);
      ASSERT_TRUE(faultFired());
      if (point <= headerWrites) {
        // A header page: the open fails and leaves no file and no output.
        EXPECT_FALSE(run.opened);
        EXPECT_EQ(run.chunk, -5);
        EXPECT_FALSE(fileExists(path));
      } else {
        // An audio page: reported by the write that handed its block on
        // (or the close), by every later write and by the close; the file
        // stays, closed.
        ASSERT_TRUE(run.opened);
        size_t failedAt = run.writeResults.size();
        for (size_t i = 0; i < run.writeResults.size(); ++i) {
          if (run.writeResults[i] == 0) {
            failedAt = i;
            break;
          }
        }
        for (size_t i = failedAt; i < run.writeResults.size(); ++i)
          EXPECT_EQ(run.writeResults[i], 0);
        EXPECT_NE(run.closeResult, 0);
        EXPECT_TRUE(nobodyHoldsOpen(path));
        // The file is the one the save leaves on one thread (no worker).
        const std::vector<unsigned char> left = withoutSerialNumbers(readWholeFile(path));
        {
          ProcessOnOneProcessor oneProcessor;
          ASSERT_TRUE(oneProcessor.limited());
          resetFaultCounts();
          armFault(faultWriteFile, point, kind);
          WriterRun alone = runWriter(*module, path, samples, nullptr);
          ASSERT_TRUE(alone.opened);
          EXPECT_NE(alone.closeResult, 0);
        }
        EXPECT_TRUE(left == withoutSerialNumbers(readWholeFile(path)))
            << "not the file one thread leaves";
      }
      EXPECT_EQ(currentLeftovers(), before);
    }
  }
}

TEST_F(Faults, WriterOpenFailsCleanlyWhenItsRecordOrFileCannotBeHad) {
  const std::string path = folder.path("out.ogg");
  const Leftovers before = currentLeftovers();
  struct Case {
    FaultedCall call;
    uint32_t point;
  };
  const Case cases[] = {{faultLocalAlloc, 1}, {faultCreateFile, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(faultedCallName(c.call));
    resetFaultCounts();
    armFault(c.call, c.point, failOutright);
    int32_t chunk = -5;
    OggWriter *writer =
        module->openFilterOutput(path.c_str(), sampleRate, bitsPerSample, channels, 0, &chunk, 0);
    EXPECT_TRUE(faultFired());
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(chunk, -5);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(currentLeftovers(), before);
  }
}

/* ---------------------------------------------------------- save workers */

/* Workers a save alone in the process runs: one for each processor beside
 * its own thread's, up to the writer's most (8). */
long workersOfALoneSave() {
  const long spare = processorsOfThisProcess() - 1;
  return spare < 8 ? spare : 8;
}

/* A save on more than one processor spreads its blocks over workers: none
 * before the first write, one thread (and its handle) each from there
 * while the stream runs, none once it has ended. */
TEST_F(Faults, TheWorkersLiveFromTheFirstWriteUntilTheStreamEnds) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: the writer starts no worker";
  const std::vector<int16_t> samples = toneFrames(sampleRate, 3);
  const Leftovers before = currentLeftovers();
  int32_t chunk = 0;
  OggWriter *writer = module->openFilterOutput(folder.path("worker.ogg").c_str(), sampleRate,
                                               bitsPerSample, channels, 0, &chunk, 0);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(currentLeftovers().runningThreads, before.runningThreads);
  EXPECT_EQ(currentLeftovers().localBlocks, before.localBlocks + 1)
      << "the record, and no ring before the first write";
  module->writeFilterOutput(writer, samples.data(), (int32_t)(samples.size() * 2));
  const Leftovers streaming = currentLeftovers();
  EXPECT_EQ(streaming.runningThreads, before.runningThreads + workersOfALoneSave());
  EXPECT_EQ(streaming.syncHandles, before.syncHandles + workersOfALoneSave())
      << "the threads' (their waits need no handle)";
  EXPECT_EQ(streaming.localBlocks, before.localBlocks + 2) << "the record and the ring";
  EXPECT_EQ(module->writeFilterOutput(writer, nullptr, 0), 0);
  const Leftovers ended = currentLeftovers();
  EXPECT_EQ(ended.runningThreads, before.runningThreads);
  EXPECT_EQ(ended.syncHandles, before.syncHandles);
  EXPECT_EQ(ended.localBlocks, before.localBlocks + 1) << "the ring outlived the stream";
  EXPECT_EQ(module->closeFilterOutput(writer), 0);
  EXPECT_EQ(currentLeftovers(), before);
}

/* Every encoder gets a processor of its own before any gets a second one:
 * with as many live encoders as processors none starts a worker; once one
 * of them is closed, the next block of another starts its own. */
TEST_F(Faults, WorkersOnlyWhileTheLiveEncodersLeaveProcessorsToSpare) {
  const int processors = processorsOfThisProcess();
  if (processors < 2) GTEST_SKIP() << "one processor: the writer starts no worker";
  const int crowd = processors;
  const std::vector<int16_t> samples = toneFrames(sampleRate / 2, 5);
  const int32_t bytes = (int32_t)(samples.size() * 2);
  const Leftovers before = currentLeftovers();
  std::vector<OggWriter *> writers;
  for (int i = 0; i < crowd; ++i) {
    int32_t chunk = 0;
    writers.push_back(
        module->openFilterOutput(folder.path("crowd" + std::to_string(i) + ".ogg").c_str(),
                                 sampleRate, bitsPerSample, channels, 0, &chunk, 0));
    ASSERT_NE(writers.back(), nullptr);
  }
  for (OggWriter *writer : writers)
    EXPECT_EQ(module->writeFilterOutput(writer, samples.data(), bytes), bytes);
  EXPECT_EQ(currentLeftovers().runningThreads, before.runningThreads)
      << crowd << " encoders on " << processors << " processors";
  EXPECT_EQ(module->closeFilterOutput(writers.back()), 0);
  writers.pop_back();
  EXPECT_EQ(module->writeFilterOutput(writers.front(), samples.data(), bytes), bytes);
  EXPECT_EQ(currentLeftovers().runningThreads, before.runningThreads + 1);
  for (OggWriter *writer : writers) EXPECT_EQ(module->closeFilterOutput(writer), 0);
  EXPECT_EQ(currentLeftovers(), before);
}

/* A worker or a ring that cannot be had leaves the save on the threads it
 * has: the same file, no second try, nothing left behind. */
TEST_F(Faults, AWorkerOrRingThatCannotBeHadLeavesTheSameFile) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: the writer starts no worker";
  const std::vector<int16_t> samples = toneFrames(sampleRate * 2, 4);
  const std::string path = folder.path("out.ogg");
  const Leftovers before = currentLeftovers();
  resetFaultCounts();
  uint32_t writesInOpen = 0;
  WriterRun clean = runWriter(*module, path, samples, &writesInOpen);
  ASSERT_TRUE(clean.opened);
  const uint32_t threads = faultCallCount(faultCreateThread);
  ASSERT_EQ(threads, (uint32_t)workersOfALoneSave());
  const std::vector<unsigned char> expected = withoutSerialNumbers(readWholeFile(path));
  ASSERT_FALSE(expected.empty());
  // The LocalAlloc calls of the open: the record; the ring's comes next.
  resetFaultCounts();
  int32_t chunk = 0;
  OggWriter *probe =
      module->openFilterOutput(path.c_str(), sampleRate, bitsPerSample, channels, 0, &chunk, 0);
  ASSERT_NE(probe, nullptr);
  const uint32_t allocationsInOpen = faultCallCount(faultLocalAlloc);
  EXPECT_EQ(module->closeFilterOutput(probe), 0);

  struct Case {
    FaultedCall call;
    uint32_t point;
    uint32_t threadsTried; /* CreateThread calls: none after a failure */
  };
  const Case cases[] = {{faultCreateThread, 1, 1},
                        {faultCreateThread, threads, threads},
                        {faultLocalAlloc, allocationsInOpen + 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << faultedCallName(c.call) << " " << c.point);
    resetFaultCounts();
    armFault(c.call, c.point, failOutright);
    WriterRun run = runWriter(*module, path, samples, nullptr);
    EXPECT_TRUE(faultFired());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.closeResult, 0);
    EXPECT_EQ(faultCallCount(faultCreateThread), c.threadsTried) << "one failure, no second try";
    EXPECT_EQ(withoutSerialNumbers(readWholeFile(path)), expected);
    EXPECT_EQ(currentLeftovers(), before);
  }
}

/* ---------------------------------------------------------------- reader */

struct ReaderRun {
  bool opened;
  int32_t rate;
  uint16_t channels;
  std::vector<unsigned char> bytes; /* everything delivered */
  bool ended;                       /* a read came back short */
  int32_t closeResult;
};

/* Opens, asks the size and description, reads in 5000-byte requests until
 * one comes back short (or a bound is hit), closes. */
ReaderRun runReader(const FilterModule &module, const std::string &path, uint32_t *callsInOpen,
                    FaultedCall counted) {
  ReaderRun run = {false, -5, 5, {}, false, 0};
  uint16_t bits = 5;
  int32_t chunk = -5;
  OggReader *reader =
      module.openFilterInput(path.c_str(), &run.rate, &bits, &run.channels, 0, &chunk);
  if (callsInOpen) *callsInOpen = faultCallCount(counted);
  if (reader == nullptr) {
    EXPECT_EQ(run.rate, -5);
    EXPECT_EQ(bits, 5);
    EXPECT_EQ(run.channels, 5);
    EXPECT_EQ(chunk, -5);
    return run;
  }
  run.opened = true;
  char text[1100];
  module.filterGetFileSize(reader);
  module.filterOptionsString(reader, text);
  std::vector<unsigned char> buffer(5000);
  for (int call = 0; call < 4000; ++call) {
    int32_t got = module.readFilterInput(reader, buffer.data(), (int32_t)buffer.size());
    EXPECT_GE(got, 0);
    EXPECT_LE(got, (int32_t)buffer.size());
    if (got < 0 || got > (int32_t)buffer.size()) break;
    run.bytes.insert(run.bytes.end(), buffer.begin(), buffer.begin() + got);
    if (got < (int32_t)buffer.size()) {
      run.ended = true;
      break;
    }
  }
  run.closeResult = module.closeFilterInput(reader);
  return run;
}

bool isPrefixOf(const std::vector<unsigned char> &part, const std::vector<unsigned char> &whole) {
  return part.size() <= whole.size() &&
         (part.empty() || memcmp(part.data(), whole.data(), part.size()) == 0);
}

class ReaderFaults : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    if (HasFatalFailure()) return;
    // A chained file of three links makes the library's open walk every
    // kind of read and seek it has.
    std::vector<unsigned char> chained;
    for (uint32_t link = 0; link < 3; ++link) {
      std::string part = folder.path("link" + std::to_string(link) + ".ogg");
      writeWithModule(part, sampleRate / 2 + 1000 * (int)link, link + 3);
      std::vector<unsigned char> bytes = readWholeFile(part);
      chained.insert(chained.end(), bytes.begin(), bytes.end());
    }
    path = folder.path("chained.ogg");
    ASSERT_TRUE(writeWholeFile(path, chained));
    // Ogg Opus and FLAC in Ogg from the native encoders, stereo like it.
    opusPath = scratchCopy(folder, "opus.opus");
    flacPath = scratchCopy(folder, "flac24.oga");
    ASSERT_FALSE(opusPath.empty() || flacPath.empty());
    // Links of different codecs: the module's Vorbis link, then the Opus
    // file, read one run of links after the other.
    std::vector<unsigned char> mixed = readWholeFile(folder.path("link0.ogg"));
    std::vector<unsigned char> opus = readWholeFile(opusPath);
    mixed.insert(mixed.end(), opus.begin(), opus.end());
    mixedPath = folder.path("mixed.ogg");
    ASSERT_TRUE(writeWholeFile(mixedPath, mixed));
  }
  std::string path;
  std::string opusPath;
  std::string flacPath;
  std::string mixedPath;
};

/* Every ReadFile, GetFileSizeEx and GetFileType of a reader of the file
 * failed in turn (and every ReadFile cut short); it reads at offsets and
 * moves no file pointer. A
 * failed read ends the stream there, so the audio before it is the file's;
 * in a file of links of different codecs it ends only the run of links it
 * fell in, and the next run plays on (readsEndTheStream false). */
void everyCallOfTheReaderFailsCleanly(const FilterModule &module, const std::string &path,
                                      bool readsEndTheStream = true) {
  const Leftovers before = currentLeftovers();
  resetFaultCounts();
  ReaderRun clean = runReader(module, path, nullptr, faultReadFile);
  ASSERT_TRUE(clean.opened);
  ASSERT_TRUE(clean.ended);
  ASSERT_GT(clean.bytes.size(), 100000u);
  ASSERT_EQ(currentLeftovers(), before);

  const FaultedCall calls[] = {faultReadFile, faultGetFileSizeEx, faultGetFileType};
  for (FaultedCall call : calls) {
    resetFaultCounts();
    uint32_t inOpen = 0;
    runReader(module, path, &inOpen, call);
    const uint32_t total = faultCallCount(call);
    ASSERT_GT(total, 0u) << faultedCallName(call);
    printf("fault points: reader %s %u (%u in the open)\n", faultedCallName(call), total, inOpen);
    for (FaultKind kind : bothKinds) {
      if (kind == shortTransfer && call != faultReadFile) continue;
      for (uint32_t point = 1; point <= total; ++point) {
        SCOPED_TRACE(::testing::Message()
                     << faultedCallName(call) << " " << point << " of " << total << " (" << inOpen
                     << " in the open)" << (kind == failOutright ? ", failing" : ", short"));
        resetFaultCounts();
        armFault(call, point, kind);
        ReaderRun run = runReader(module, path, nullptr, call);
        EXPECT_TRUE(faultFired());
        if (run.opened) {
          // The host sees a stream that ends, never more than the file has,
          // in whole frames of the channel count it was told.
          EXPECT_TRUE(run.ended);
          EXPECT_EQ(run.closeResult, 0);
          EXPECT_EQ(run.channels, channels);
          EXPECT_LE(run.bytes.size(), clean.bytes.size() + 4096u * 4u);
          // A failed read looks like the end of the file: what came before
          // it is the file's audio as it is.
          if (call == faultReadFile && point > inOpen && readsEndTheStream) {
            EXPECT_TRUE(isPrefixOf(run.bytes, clean.bytes));
          }
        }
        EXPECT_EQ(currentLeftovers(), before);
        EXPECT_TRUE(nobodyHoldsOpen(path));
      }
    }
  }
}

TEST_F(ReaderFaults, EveryReadSeekAndSizeQueryOfTheReaderFailsCleanly) {
  everyCallOfTheReaderFailsCleanly(*module, path);
}

TEST_F(ReaderFaults, EveryReadSeekAndSizeQueryOfAnOpusReaderFailsCleanly) {
  everyCallOfTheReaderFailsCleanly(*module, opusPath);
}

TEST_F(ReaderFaults, EveryReadSeekAndSizeQueryOfAFlacReaderFailsCleanly) {
  everyCallOfTheReaderFailsCleanly(*module, flacPath);
}

TEST_F(ReaderFaults, EveryReadSeekAndSizeQueryOfAReaderOfMixedCodecsFailsCleanly) {
  everyCallOfTheReaderFailsCleanly(*module, mixedPath, false);
}

TEST_F(ReaderFaults, ReaderOpenFailsCleanlyWhenItsFileOrRecordCannotBeHad) {
  const Leftovers before = currentLeftovers();
  const FaultedCall calls[] = {faultCreateFile, faultLocalAlloc};
  for (FaultedCall call : calls) {
    SCOPED_TRACE(faultedCallName(call));
    resetFaultCounts();
    armFault(call, 1, failOutright);
    ReaderRun run = runReader(*module, path, nullptr, call);
    EXPECT_TRUE(faultFired());
    EXPECT_FALSE(run.opened);
    EXPECT_EQ(currentLeftovers(), before);
    EXPECT_TRUE(nobodyHoldsOpen(path));
  }
}

/* A file long enough for the reader's workers: 12 s, two segments. */
class ParallelReaderFaults : public ReaderFaults {
 protected:
  void SetUp() override {
    ReaderFaults::SetUp();
    if (HasFatalFailure()) return;
    longPath = folder.path("long.ogg");
    writeWithModule(longPath, 12 * sampleRate, 9);
  }
  std::string longPath;
};

TEST_F(ParallelReaderFaults, WorkersThatCannotStartLeaveTheSameBytesToTheHostsThread) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: no worker";
  const Leftovers before = currentLeftovers();
  resetFaultCounts();
  ReaderRun clean = runReader(*module, longPath, nullptr, faultCreateThread);
  ASSERT_TRUE(clean.ended);
  const uint32_t started = faultCallCount(faultCreateThread);
  EXPECT_LE(1u, started) << "a spare processor: at least one worker";
  EXPECT_EQ(currentLeftovers(), before) << "the workers have ended with the close";

  for (uint32_t point = 1; point <= started; ++point) {
    SCOPED_TRACE(::testing::Message() << "CreateThread " << point << " of " << started);
    resetFaultCounts();
    armFault(faultCreateThread, point, failOutright);
    ReaderRun run = runReader(*module, longPath, nullptr, faultCreateThread);
    ASSERT_TRUE(run.opened);
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(run.bytes == clean.bytes);
    EXPECT_EQ(currentLeftovers(), before);
    EXPECT_TRUE(nobodyHoldsOpen(longPath));
  }
}

TEST_F(ParallelReaderFaults, WorkersStartWithTheFirstReadAndNoneOutlivesTheClose) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: no worker";
  const Leftovers before = currentLeftovers();
  resetFaultCounts();
  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channelCount = 0;
  OggReader *reader =
      module->openFilterInput(longPath.c_str(), &rate, &bits, &channelCount, 0, &chunk);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(faultCallCount(faultCreateThread), 0u) << "the open starts nothing";
  std::vector<unsigned char> buffer(3000);
  EXPECT_EQ(module->readFilterInput(reader, buffer.data(), 3000), 3000);
  EXPECT_LE(1u, faultCallCount(faultCreateThread)) << "the first read starts a worker";
  EXPECT_EQ(module->closeFilterInput(reader), 0);
  EXPECT_EQ(currentLeftovers(), before);
}

/* ----------------------------------------------------------------- probe */

/* The probe's CreateFileA calls: the first stage, then the trial open,
 * which is the reader's own for every codec (no standard-I/O stream). */
void everyCallOfTheProbeFailsToANo(const FilterModule &module, const std::string &path) {
  const uint32_t createFiles = 2;
  const Leftovers before = currentLeftovers();
  resetFaultCounts();
  ASSERT_EQ(module.filterUnderstandsFormat(path.c_str()), 1);
  uint32_t totals[faultedCallCount];
  for (int call = 0; call < faultedCallCount; ++call)
    totals[call] = faultCallCount((FaultedCall)call);
  ASSERT_EQ(totals[faultCreateFile], createFiles);
  ASSERT_EQ(totals[faultFopen], 0u);
  ASSERT_EQ(currentLeftovers(), before);

  const FaultedCall calls[] = {faultCreateFile, faultReadFile, faultGetFileSizeEx,
                               faultFopen,      faultFread,    faultFseek};
  for (FaultedCall call : calls)
    printf("fault points: probe %s %u\n", faultedCallName(call), totals[call]);
  for (FaultedCall call : calls) {
    for (FaultKind kind : bothKinds) {
      if (kind == shortTransfer && call != faultReadFile && call != faultFread) continue;
      for (uint32_t point = 1; point <= totals[call]; ++point) {
        SCOPED_TRACE(::testing::Message()
                     << faultedCallName(call) << " " << point << " of " << totals[call]
                     << (kind == failOutright ? ", failing" : ", short"));
        resetFaultCounts();
        armFault(call, point, kind);
        int32_t answer = module.filterUnderstandsFormat(path.c_str());
        EXPECT_TRUE(faultFired());
        // The first stage (the first ReadFile: the page is found in its
        // first read) decides alone when its own calls fail, and reads on
        // after a short read; a failure deep in the trial open's reads may
        // still leave a file it can open.
        const bool firstStageRead = call == faultReadFile && point == 1;
        if (call == faultCreateFile || (firstStageRead && kind == failOutright)) {
          EXPECT_EQ(answer, 0);
        } else if (firstStageRead) {
          EXPECT_EQ(answer, 1);
        } else {
          EXPECT_TRUE(answer == 0 || answer == 1);
        }
        EXPECT_EQ(currentLeftovers(), before);
        EXPECT_TRUE(nobodyHoldsOpen(path));
      }
    }
  }
}

TEST_F(ReaderFaults, EveryReadOfTheProbesSearchForAPageFailsToANo) {
  // Behind 10000 bytes of junk the first stage reads several times before
  // it finds the page (in steps of 4096 bytes): a read that fails anywhere
  // on the way is a no, a short one is read on from, and nothing stays
  // open either way. The trial open's reads come after: a failure there may
  // still leave a file it can open.
  const uint32_t junkBytes = 10000;
  const uint32_t firstStageReads = junkBytes / 4096 + 1;
  std::vector<unsigned char> behindJunk(junkBytes, 0x5A);
  std::vector<unsigned char> chained = readWholeFile(path);
  behindJunk.insert(behindJunk.end(), chained.begin(), chained.end());
  const std::string junkPath = folder.path("behind_junk.ogg");
  ASSERT_TRUE(writeWholeFile(junkPath, behindJunk));
  const Leftovers before = currentLeftovers();
  resetFaultCounts();
  ASSERT_EQ(module->filterUnderstandsFormat(junkPath.c_str()), 1);
  const uint32_t reads = faultCallCount(faultReadFile);
  ASSERT_GT(reads, 1u);
  for (FaultKind kind : bothKinds) {
    for (uint32_t point = 1; point <= reads; ++point) {
      SCOPED_TRACE(::testing::Message() << "ReadFile " << point << " of " << reads
                                        << (kind == failOutright ? ", failing" : ", short"));
      resetFaultCounts();
      armFault(faultReadFile, point, kind);
      int32_t answer = module->filterUnderstandsFormat(junkPath.c_str());
      if (point <= firstStageReads)
        EXPECT_EQ(answer, kind == failOutright ? 0 : 1);
      else
        EXPECT_TRUE(answer == 0 || answer == 1);
      EXPECT_TRUE(faultFired());
      EXPECT_EQ(currentLeftovers(), before);
      EXPECT_TRUE(nobodyHoldsOpen(junkPath));
    }
  }
}

TEST_F(ReaderFaults, EveryCallOfTheProbeFailsToANoAndLeavesNothingOpen) {
  everyCallOfTheProbeFailsToANo(*module, path);
}

TEST_F(ReaderFaults, EveryCallOfTheProbeOfOpusAndFlacFailsToANoAndLeavesNothingOpen) {
  everyCallOfTheProbeFailsToANo(*module, opusPath);
  everyCallOfTheProbeFailsToANo(*module, flacPath);
  everyCallOfTheProbeFailsToANo(*module, mixedPath);
}

} // namespace
