/*
 * The decoded size and the description: the arithmetic on its own, and
 * both information calls on a decoder state opened here over a stdio
 * stream, so they are checked independently of the reader's open.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decoder/ogg_reader.h"
#include "decoder/stream_info.h"
#include "fixture_files.h"

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

TEST(DecodedSizeOfDuration, FollowsTheDurationAndIsDefinedEverywhere) {
  struct Case {
    const char *what;
    double seconds;
    int32_t rate;
    int32_t channels;
    int32_t bytes;
  };
  // The size is seconds x rate x channels x 4 bytes, truncated. 441,000 frames last exactly 10 s
  // and give 3,528,000. 441,002 / 44,100 has no exact double, so the product falls just under
  // 3,528,016 and is cut to 3,528,015. At one hertz and one channel, 536870911.75 x 4 is 2^31 - 1,
  // the last size given as it is; from 2^31 on the limit is expected. Not a number and negative
  // products give 0.
  const Case cases[] = {
      {"441,000 stereo frames at 44,100 Hz", 441000 / 44100.0, 44100, 2, 3528000},
      {"441,002 frames: one short of 441,002 x 8", 441002 / 44100.0, 44100, 2, 3528015},
      {"no audio", 0.0, 44100, 2, 0},
      {"a fraction of a byte truncates to 0", 0.1, 1, 1, 0},
      {"just below 2^31 bytes", 536870911.75, 1, 1, 2147483647},
      {"2^31 - 2 bytes", 536870911.5, 1, 1, 2147483646},
      {"exactly 2^31 bytes", 536870912.0, 1, 1, decodedSizeLimit},
      {"an hour and a half of 8 channels at 96 kHz", 5400.0, 96000, 8, decodedSizeLimit},
      {"far beyond any int", 1e300, 44100, 2, decodedSizeLimit},
      {"infinite", infinity, 44100, 2, decodedSizeLimit},
      {"not a number", notANumber, 44100, 2, 0},
      {"negative duration", -2.0, 44100, 2, 0},
      {"very negative duration", -1e300, 44100, 2, 0},
      {"negative rate", 10.0, -44100, 2, 0},
      {"no channels", 10.0, 44100, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.bytes, decodedSizeOfDuration(c.seconds, c.rate, c.channels)) << c.what;
}

TEST(DecodedSizeOfFrames, IsExactUpToTheLimit) {
  struct Case {
    int64_t frames;
    int32_t channels;
    int32_t bytes;
  };
  const Case cases[] = {
      {0, 2, 0},
      {441000, 2, 3528000},
      {441002, 2, 3528016},       /* exact, where the duration falls one short */
      {-1, 2, 0},                 /* no count known */
      {268435455, 2, 2147483640}, /* the last that fits */
      {268435456, 2, decodedSizeLimit},
      {INT64_C(0x7FFFFFFFFFFFFFFF), 8, decodedSizeLimit},
      {1000, 255, 1020000},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.bytes, decodedSizeOfFrames(c.frames, c.channels)) << c.frames;
}

TEST(KbpsOfAverageBitrate, IsTheFilesBitsOverItsDurationHalfUp) {
  struct Case {
    int64_t fileBytes;
    int64_t frames;
    int32_t rate;
    int32_t kbps;
  };
  const Case cases[] = {
      {12500, 48000, 48000, 100},
      {25124, 96000, 48000, 100}, /* 100.496 */
      {25125, 96000, 48000, 101}, /* 100.5: halves up */
      {1 << 30, 44100, 44100, 8589935},
      {12500, 0, 48000, 0}, /* no duration */
      {0, 48000, 48000, 0},
      {INT64_C(1) << 38, INT64_C(1) << 52, 48000, 0},
      {INT64_C(1) << 39, 48000, 48000, 0}, /* beyond any file: unknown */
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.kbps, kbpsOfAverageBitrate(c.fileBytes, c.frames, c.rate))
        << c.fileBytes << " " << c.frames;
}

TEST(KbpsOfNominalBitrate, RoundsHalfUpWithoutOverflow) {
  struct Case {
    int32_t bitsPerSecond;
    int32_t kbps;
  };
  const Case cases[] = {
      {500, 1},
      {127499, 127},
      {127500, 128},
      {-1500, -1}, /* the quotient truncates toward zero */
      {-2499, -1},
      {-2500, -2},
      {2147483147, 2147483}, /* the last value whose sum fits 32 bits */
      {2147483148, 2147483}, /* the first whose sum does not */
      {2147483647, 2147484},
      {-2147483647 - 1, -2147483},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.kbps, kbpsOfNominalBitrate(c.bitsPerSecond)) << c.bitsPerSecond;
  /* -1 and 0 mark an unset nominal bitrate; the whole band shows 0. */
  for (int32_t bits = -1499; bits <= 499; ++bits) ASSERT_EQ(0, kbpsOfNominalBitrate(bits)) << bits;
}

/* A reader record whose source is opened here through the source
 * interface, as the reader's open fills it, and nothing else of the
 * reader: no threads decode, so the information calls answer from the
 * source alone. A pipe's writer is the record's too. */
struct DirectReader {
  OggReader *reader = nullptr;
  HANDLE writer = nullptr;          /* a pipe's: the thread that writes the file into it */
  std::vector<unsigned char> bytes; /* what the writer writes */
  OggReader *get() const { return reader; }
  OggReader *operator->() const { return reader; }
  explicit operator bool() const { return reader != nullptr; }
  DirectReader() = default;
  DirectReader(const DirectReader &) = delete;
  DirectReader &operator=(const DirectReader &) = delete;
  ~DirectReader() {
    if (reader != nullptr) closeSource(&reader->pipeline.source);
    free(reader);
    /* The reading end is closed: a write still blocked fails and the
     * writer ends. */
    if (writer != nullptr) {
      WaitForSingleObject(writer, INFINITE);
      CloseHandle(writer);
    }
  }
};

struct PipeWrite {
  HANDLE end;
  const std::vector<unsigned char> *bytes;
};

DWORD WINAPI writeIntoPipe(void *argument) {
  PipeWrite *write = static_cast<PipeWrite *>(argument);
  DWORD written = 0;
  WriteFile(write->end, write->bytes->data(), static_cast<DWORD>(write->bytes->size()), &written,
            nullptr);
  CloseHandle(write->end);
  delete write;
  return 0;
}

enum OpenAs { seekableFile, unseekable };

/* Opens the fixture as a disk file, or (unseekable) as a pipe that a
 * thread writes it into; the reader is null when the source does not open. */
void openDirect(DirectReader *direct, const std::string &name, OpenAs how) {
  HANDLE file = INVALID_HANDLE_VALUE;
  if (how == seekableFile) {
    file =
        CreateFileA(fixturePath(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  } else {
    FILE *stream = fopen(fixturePath(name).c_str(), "rb");
    if (stream == nullptr) return;
    unsigned char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, stream)) > 0)
      direct->bytes.insert(direct->bytes.end(), chunk, chunk + got);
    fclose(stream);
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&file, &writeEnd, nullptr, 0)) return;
    direct->writer = CreateThread(nullptr, 0, writeIntoPipe,
                                  new PipeWrite{writeEnd, &direct->bytes}, 0, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return;
  OggReader *reader = static_cast<OggReader *>(calloc(1, sizeof(OggReader)));
  if (!openSource(&reader->pipeline.source, file)) {
    CloseHandle(file);
    free(reader);
    return;
  }
  SourceLinkInfo first = sourceLinkInfo(&reader->pipeline.source, 0);
  reader->pipeline.channels = first.channels;
  reader->pipeline.rate = first.rate;
  direct->reader = reader;
}

/* Decodes until the decoder is in link `link`, which the reader then says
 * the host is reading, as its pipeline would; false if the stream ends. */
bool decodeIntoLink(OggReader *reader, int link) {
  for (;;) {
    SourceStep step = readSource(&reader->pipeline.source, 1024);
    if (step.frames <= 0) return false;
    reader->pipeline.link = step.link;
    if (step.link == link) return true;
  }
}

// Far more than the 1024 bytes a description may take, so a write past that limit lands in guard
// bytes of the same array and can be counted.
enum { guardedBufferBytes = 8192 };
const char guardByte = 0x5A;

/* The description, and how many bytes after its terminator were changed. */
std::string describe(OggReader *reader, int *bytesChangedPastEnd) {
  char text[guardedBufferBytes];
  memset(text, guardByte, sizeof text);
  EXPECT_EQ(0, FilterOptionsString(reader, text));
  // The bounded search gives 8192 when there is no terminator. The loop below then has nothing to
  // check, and the whole buffer is returned as the text.
  size_t length = strnlen(text, sizeof text);
  *bytesChangedPastEnd = 0;
  for (size_t i = length + 1; i < sizeof text; ++i)
    if (text[i] != guardByte) ++*bytesChangedPastEnd;
  return std::string(text, length);
}

TEST(FilterGetFileSize, ReportsTheDurationInBytes) {
  for (const char *name :
       {"frames441000.ogg", "frames441002.ogg", "short.ogg", "chained.ogg", "huge_granule.ogg"}) {
    DirectReader reader;
    openDirect(&reader, name, seekableFile);
    ASSERT_TRUE(reader) << name;
    EXPECT_EQ(expectedSize(name), FilterGetFileSize(reader.get())) << name;
  }
}

TEST(FilterGetFileSize, KeepsTheRateAndChannelsReportedAtOpenInALaterLink) {
  /* The 22,050 Hz second link is delivered at the first link's 44,100 Hz. */
  DirectReader reader;
  openDirect(&reader, "chained.ogg", seekableFile);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(decodeIntoLink(reader.get(), 1));
  EXPECT_EQ(expectedSize("chained.ogg"), FilterGetFileSize(reader.get()));
}

TEST(FilterGetFileSize, IsZeroWhenTheStreamCannotTellItsLength) {
  DirectReader reader;
  openDirect(&reader, "frames441000.ogg", unseekable);
  ASSERT_TRUE(reader);
  EXPECT_EQ(0, FilterGetFileSize(reader.get()));
}

unsigned callerMxcsr() {
  unsigned mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  return mxcsr;
}

void setCallerMxcsr(unsigned mxcsr) { __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr)); }

TEST(FilterGetFileSize, IsTheSameWhateverTheCallersFloatingPointStateAndKeepsIt) {
  /* Round toward zero, round down and round up, flush-to-zero with it; all
   * exceptions masked and no flag raised. */
  const unsigned callerStates[] = {0x7F80u, 0x3F80u, 0x5F80u, 0xFF80u};
  const unsigned defaultState = callerMxcsr();
  for (const char *name : {"frames441002.ogg", "chained.ogg"}) {
    DirectReader reader;
    openDirect(&reader, name, seekableFile);
    ASSERT_TRUE(reader) << name;
    for (unsigned state : callerStates) {
      setCallerMxcsr(state);
      int32_t size = FilterGetFileSize(reader.get());
      unsigned after = callerMxcsr();
      setCallerMxcsr(defaultState);
      EXPECT_EQ(expectedSize(name), size) << name << " with MXCSR " << std::hex << state;
      EXPECT_EQ(state, after) << name << ": the caller's MXCSR changed";
    }
  }
}

TEST(FilterOptionsString, ShowsFormatBitrateAndVendorWithinTheBuffer) {
  const char *names[] = {
      "short.ogg",
      "frames441002.ogg",
      "chained.ogg",
      "ffmpeg_libvorbis.ogg",
      "ffmpeg_vorbis.ogg",
      "nominal_-2147483648.ogg",
      "nominal_-1500.ogg",
      "nominal_-1499.ogg",
      "nominal_-1.ogg",
      "nominal_0.ogg",
      "nominal_499.ogg",
      "nominal_500.ogg",
      "nominal_127499.ogg",
      "nominal_127500.ogg",
      "nominal_2147483147.ogg",
      "nominal_2147483148.ogg",
      "nominal_2147483647.ogg",
      "vendor_fits.ogg",
      "vendor_one_over.ogg",
      "vendor_long.ogg",
  };
  for (const char *name : names) {
    DirectReader reader;
    openDirect(&reader, name, seekableFile);
    ASSERT_TRUE(reader) << name;
    std::string expected = fixtureText(name, "description");
    ASSERT_FALSE(expected.empty()) << name;
    int changedPastEnd = 0;
    EXPECT_EQ(expected, describe(reader.get(), &changedPastEnd)) << name;
    EXPECT_EQ(0, changedPastEnd) << name;
  }
}

TEST(FilterOptionsString, CutsALongVendorAt1024BytesWithTheZero) {
  DirectReader reader;
  openDirect(&reader, "vendor_long.ogg", seekableFile);
  ASSERT_TRUE(reader);
  int changedPastEnd = 0;
  std::string text = describe(reader.get(), &changedPastEnd);
  EXPECT_EQ(1023u, text.size());
  EXPECT_EQ(0, changedPastEnd);
  EXPECT_EQ(0u, text.find("Ogg Vorbis\nAverage bitrate: 64 kbps\n0123456789abcdef"));
}

TEST(FilterOptionsString, DescribesTheCurrentLink) {
  DirectReader reader;
  openDirect(&reader, "chained.ogg", seekableFile);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(decodeIntoLink(reader.get(), 1));
  int changedPastEnd = 0;
  EXPECT_EQ(fixtureText("chained.ogg.link2", "description"),
            describe(reader.get(), &changedPastEnd));
}

TEST(InformationCalls, NeitherMoveTheDecodingPosition) {
  DirectReader reader;
  openDirect(&reader, "frames441000.ogg", seekableFile);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(decodeIntoLink(reader.get(), 0));
  int64_t before = sourceFramePosition(&reader->pipeline.source);
  int64_t rawBefore = sourceLandmark(&reader->pipeline.source);
  int changedPastEnd = 0;
  for (int i = 0; i < 3; ++i) {
    FilterGetFileSize(reader.get());
    describe(reader.get(), &changedPastEnd);
  }
  EXPECT_EQ(before, sourceFramePosition(&reader->pipeline.source));
  EXPECT_EQ(rawBefore, sourceLandmark(&reader->pipeline.source));
}

} // namespace
