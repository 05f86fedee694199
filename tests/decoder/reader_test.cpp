/*
 * The reader through the module as the host loads it: formats reported at
 * open, the delivered floats, request sizes, chained files, damaged input,
 * exclusive opens, pipes and files of 2 GiB or more, and the same bytes
 * whether several threads decode or the host's thread alone.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture_files.h"
#include "import_patch.h"
#include "ogg_fixtures.h"
#include "test_files.h"

namespace {

/* A host buffer whose last byte sits right before an inaccessible page, so
 * a write beyond the requested byte count faults at once. */
class GuardedBuffer {
 public:
  // Rounds capacity up to whole pages and allocates one page more, which then loses its access
  // rights. With 4096-byte pages a capacity of 5000 gives (5000 + 4095) / 4096 = 2 pages, so 8192
  // usable bytes and a third page as the guard. A capacity that is already a multiple of the page
  // size gains only the guard.
  explicit GuardedBuffer(size_t capacity) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    page_ = system.dwPageSize;
    usable_ = (capacity + page_ - 1) / page_ * page_;
    base_ = static_cast<unsigned char *>(
        VirtualAlloc(nullptr, usable_ + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    // Reserving and committing both parts in one call makes them adjacent, so the guard starts
    // exactly at base_ + usable_. The old protection isn't needed here, but VirtualProtect fails
    // without a place to store it.
    VirtualProtect(base_ + usable_, page_, PAGE_NOACCESS, &old);
  }
  // MEM_RELEASE requires a size of 0 and gives back the whole reservation, guard page included.
  ~GuardedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
  // A copy would hold the same base_, and the second destructor would release the region again.
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;
  /* Room for exactly bytes, ending at the guard page. */
  unsigned char *endingAt(size_t bytes) { return base_ + usable_ - bytes; }

 private:
  unsigned char *base_ = nullptr;
  // The whole pages before the guard. endingAt counts back from their end, so a request must not
  // exceed this number; a request of 0 yields the first byte of the guard itself, where even one
  // written byte faults.
  size_t usable_ = 0;
  size_t page_ = 0;
};

// What one open returned. The starting values are markers that a successful open isn't expected to
// report, so a refused open can be checked for having written nothing. expectOutputsUntouched
// repeats the same numbers; change both together.
struct OpenResult {
  OggReader *reader = nullptr;
  int32_t sampleRate = -7;
  uint16_t bitsPerSample = 0xBEEF;
  uint16_t channels = 0xBEEF;
  int32_t chunkSize = -7;
};

// Hands the module the addresses of the result's own fields, so whatever the open writes replaces
// the markers and whatever it leaves alone still shows them. A refused open gives a null reader;
// otherwise the caller must close the reader, which also frees the file for the next open.
OpenResult openReader(const FilterModule &module, const std::string &path, int32_t fifth = 0) {
  OpenResult result;
  result.reader = module.openFilterInput(path.c_str(), &result.sampleRate, &result.bitsPerSample,
                                         &result.channels, fifth, &result.chunkSize);
  return result;
}

// Compares with the initial values in OpenResult. The checks are non-fatal, so a failure shows
// each output that was written and not just the first.
void expectOutputsUntouched(const OpenResult &result) {
  EXPECT_EQ(-7, result.sampleRate);
  EXPECT_EQ(0xBEEF, result.bitsPerSample);
  EXPECT_EQ(0xBEEF, result.channels);
  EXPECT_EQ(-7, result.chunkSize);
}

/* Reads until a read comes back short, each request sized by nextSize. */
template <typename SizeSource>
std::vector<unsigned char> readToEnd(const FilterModule &module, OggReader *reader,
                                     SizeSource nextSize, size_t largestRequest) {
  // One buffer serves all the reads, so nextSize must not return more than largestRequest: a
  // larger request could begin before the allocation.
  GuardedBuffer buffer(largestRequest);
  std::vector<unsigned char> out;
  for (;;) {
    // A request of 0 answered with 0 bytes isn't short, so the loop goes on. A source that
    // returned nothing but zeros would therefore keep it running for good.
    int32_t wanted = nextSize();
    unsigned char *into = buffer.endingAt(wanted);
    int32_t got = module.readFilterInput(reader, into, wanted);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, wanted);
    // A count outside 0..wanted has already been reported as a failure. Stopping here keeps it
    // from being used as a range, which would run backwards or into the guard page.
    if (got < 0 || got > wanted) break;
    out.insert(out.end(), into, into + got);
    // A short read marks the end of the stream. If the length is an exact multiple of the request,
    // one extra read finds it: 16384 bytes in 8192-byte requests come as 8192, 8192 and 0.
    if (got < wanted) break;
  }
  return out;
}

std::vector<unsigned char> readInChunks(const FilterModule &module, OggReader *reader,
                                        int32_t chunk = 8192) {
  return readToEnd(
      module, reader, [chunk] { return chunk; }, chunk);
}

/* Opens path, reads it all in 8192-byte requests and closes it. */
std::vector<unsigned char> decodeThroughModule(const FilterModule &module,
                                               const std::string &path) {
  OpenResult opened = openReader(module, path);
  EXPECT_NE(nullptr, opened.reader) << path;
  if (opened.reader == nullptr) return {};
  std::vector<unsigned char> out = readInChunks(module, opened.reader);
  EXPECT_EQ(0, module.closeFilterInput(opened.reader));
  return out;
}

// Asks for the file with share mode 0, which Windows refuses while another handle is open for
// reading or writing. The tests use it to see that the reader has let go of its file; a missing
// file gives false too.
bool canOpenExclusively(const std::string &path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

/* The largest magnitude in a host stream. */
float peakOf(const std::vector<unsigned char> &stream) {
  // Steps through whole 32-bit floats and ignores up to three trailing bytes; an empty stream
  // gives 0. The bytes are copied into a float because a byte vector must not be read through a
  // float pointer.
  float peak = 0;
  for (size_t at = 0; at + 4 <= stream.size(); at += 4) {
    float value;
    memcpy(&value, &stream[at], 4);
    peak = fabsf(value) > peak ? fabsf(value) : peak;
  }
  return peak;
}

struct FormatCase {
  const char *name;
  LinkRecipe link;
};

// Each recipe gives rate, channels, frames, amplitude and whether the signal is a square wave. The
// wide case matters for splitting: a frame of 255 channels is 1020 bytes, so an 8192-byte request
// holds 8 frames and 32 bytes of the ninth.
const FormatCase formatCases[] = {
    {"mono 8 kHz", {8000, 1, 12000, 0.5f, false}},
    {"stereo 44.1 kHz", {44100, 2, 50000, 0.5f, false}},
    {"5 channels 32 kHz", {32000, 5, 20000, 0.5f, false}},
    {"6 channels 48 kHz", {48000, 6, 30000, 0.5f, false}},
    {"8 channels 96 kHz", {96000, 8, 30000, 0.5f, false}},
    {"255 channels 8 kHz", {8000, 255, 3000, 0.3f, false}},
    {"full-scale square waves", {44100, 2, 20000, 1.0f, true}},
};

// Encodes each format as a file of one link, works out the expected bytes with expectedHostStream,
// then compares them with what the module reports and delivers. The comparison is byte for byte,
// so the floats must match exactly and not just closely.
TEST(OpenFilterInput, ReportsRateChannelsFloatsAndChunkAndDeliversTheLibrarysDecoding) {
  LoadedModule module;
  ScratchFolder folder;
  for (const FormatCase &format : formatCases) {
    SCOPED_TRACE(format.name);
    std::string path = folder.path("format.ogg");
    ASSERT_TRUE(writeWholeFile(path, encodeLink(format.link, 0)));
    std::vector<unsigned char> expected = expectedHostStream(path, format.link.channels);
    // A check of the reference itself: it must consist of whole frames of 4 bytes per channel, 24
    // bytes for 6 channels.
    ASSERT_EQ(0u, expected.size() % (format.link.channels * 4));

    OpenResult opened = openReader(*module, path);
    ASSERT_NE(nullptr, opened.reader);
    EXPECT_EQ(format.link.rate, opened.sampleRate);
    EXPECT_EQ(32, opened.bitsPerSample);
    EXPECT_EQ(format.link.channels, opened.channels);
    EXPECT_EQ(8192, opened.chunkSize);
    std::vector<unsigned char> got = readInChunks(*module, opened.reader);
    // The close must come before the next round, which writes the same path again; an open reader
    // holds its file exclusively.
    EXPECT_EQ(0, module->closeFilterInput(opened.reader));
    EXPECT_TRUE(got == expected) << got.size() << " bytes delivered, " << expected.size()
                                 << " expected";
    if (format.link.square) {
      // The floats delivered are at the scale of 16-bit samples, where full scale is 32768. Lossy
      // coding of a full-scale square wave overshoots at the edges, so a peak above 32768 shows
      // that nothing clamped it.
      EXPECT_GT(peakOf(got), 32768.0f) << "decoded overshoot must reach the host unclipped";
    }
  }
}

// Takes the bytes from an open with the default fifth argument of 0 as the reference, then repeats
// the open with 0, both signs of 1 and both ends of the int32 range. Format and bytes must stay
// the same for each.
TEST(OpenFilterInput, IgnoresItsFifthArgument) {
  LoadedModule module;
  ScratchFolder folder;
  std::string path = folder.path("fifth.ogg");
  ASSERT_TRUE(writeWholeFile(path, encodeLink({22050, 2, 10000, 0.5f, false}, 0)));
  std::vector<unsigned char> reference = decodeThroughModule(*module, path);
  for (int32_t fifth : {0, -1, 1, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)}) {
    OpenResult opened = openReader(*module, path, fifth);
    ASSERT_NE(nullptr, opened.reader) << fifth;
    EXPECT_EQ(22050, opened.sampleRate);
    EXPECT_EQ(2, opened.channels);
    EXPECT_TRUE(readInChunks(*module, opened.reader) == reference) << fifth;
    module->closeFilterInput(opened.reader);
  }
}

TEST(ReadFilterInput, EveryRequestSizeGivesTheSameBytesAndEndsWithZeros) {
  LoadedModule module;
  ScratchFolder folder;
  const LinkRecipe files[] = {{44100, 2, 60000, 0.5f, false}, {48000, 6, 40000, 0.5f, false}};
  for (const LinkRecipe &recipe : files) {
    std::string path = folder.path("sizes.ogg");
    ASSERT_TRUE(writeWholeFile(path, encodeLink(recipe, 0)));
    std::vector<unsigned char> expected = expectedHostStream(path, recipe.channels);

    struct SizeCase {
      const char *name;
      std::vector<int32_t> pattern; /* repeated; empty: a seeded random mix */
    };
    const SizeCase sizes[] = {{"1", {1}},        {"3", {3}},       {"6", {6}},
                              {"4095", {4095}},  {"8192", {8192}}, {"1 MiB", {1 << 20}},
                              {"random mix", {}}};
    for (const SizeCase &size : sizes) {
      SCOPED_TRACE(std::to_string(recipe.channels) + " channels, requests of " + size.name);
      OpenResult opened = openReader(*module, path);
      ASSERT_NE(nullptr, opened.reader);
      std::mt19937 random(1234);
      std::uniform_int_distribution<int32_t> mix(0, 20000);
      size_t next = 0;
      auto nextSize = [&]() -> int32_t {
        if (size.pattern.empty()) {
          /* Mostly odd sizes, now and then a tiny or a huge one. */
          int32_t pick = mix(random);
          return pick < 100 ? 1 + pick % 7 : pick > 19900 ? (1 << 20) : pick;
        }
        return size.pattern[next++ % size.pattern.size()];
      };
      std::vector<unsigned char> got = readToEnd(*module, opened.reader, nextSize, 1 << 20);
      EXPECT_TRUE(got == expected)
          << got.size() << " bytes delivered, " << expected.size() << " expected";
      GuardedBuffer buffer(4096);
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, module->readFilterInput(opened.reader, buffer.endingAt(4096), 4096));
      module->closeFilterInput(opened.reader);
    }
  }
}

// Leaves the reader in the middle of a float, sends it requests that ask for nothing, and then
// reads the rest. The joined bytes equal the reference only if the two pending bytes survived
// those calls.
TEST(ReadFilterInput, EmptyOrNegativeRequestReturnsZeroAndKeepsTheSplitFloat) {
  LoadedModule module;
  ScratchFolder folder;
  std::string path = folder.path("split.ogg");
  ASSERT_TRUE(writeWholeFile(path, encodeLink({44100, 2, 20000, 0.5f, false}, 0)));
  std::vector<unsigned char> expected = expectedHostStream(path, 2);

  OpenResult opened = openReader(*module, path);
  ASSERT_NE(nullptr, opened.reader);
  GuardedBuffer buffer(1 << 20);
  /* Six bytes of a stereo stream: the first float and half the second. */
  ASSERT_EQ(6, module->readFilterInput(opened.reader, buffer.endingAt(6), 6));
  // Copied out at once, because these six bytes are the start of the stream that is compared at
  // the end.
  std::vector<unsigned char> got(buffer.endingAt(6), buffer.endingAt(6) + 6);
  // Filled with a known pattern, so that a write by one of the empty requests would show as a byte
  // other than 0x5A.
  unsigned char untouched[8];
  memset(untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(0, module->readFilterInput(opened.reader, untouched, 0));
  EXPECT_EQ(0, module->readFilterInput(opened.reader, untouched, -1));
  // The lowest int32 value has no positive counterpart in 32 bits, and read as unsigned it is a
  // request for 2 GiB. It must be treated like the other negative sizes.
  EXPECT_EQ(0, module->readFilterInput(opened.reader, untouched, static_cast<int32_t>(0x80000000)));
  for (unsigned char byte : untouched) EXPECT_EQ(0x5A, byte);
  /* The next read starts with the other half of the second float. */
  std::vector<unsigned char> rest = readInChunks(*module, opened.reader, 1 << 20);
  // Losing the two pending bytes would leave the joined stream two bytes short and shift
  // everything after the sixth byte, so the comparison covers both length and content.
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == expected);
  module->closeFilterInput(opened.reader);
}

// A file made of several Ogg streams laid end to end. The first link sets the rate and channels
// that the host is told, and the later ones are converted to them.
struct ChainCase {
  const char *name;
  std::vector<LinkRecipe> links;
};

/* Frames a link delivers at the output rate: round(frames x output / rate),
 * halves up. */
size_t deliveredFrames(const LinkRecipe &link, int32_t outputRate) {
  int64_t frames = link.frames;
  return static_cast<size_t>((2 * frames * outputRate + link.rate) /
                             (2 * static_cast<int64_t>(link.rate)));
}

TEST(ReadFilterInput, ChainedFilesContinueInTheFirstLinksFormatAndRate) {
  LoadedModule module;
  ScratchFolder folder;
  const ChainCase chains[] = {
      {"same channels", {{44100, 2, 30000, 0.5f, false}, {44100, 2, 20000, 0.4f, false}}},
      {"another rate", {{44100, 2, 30000, 0.5f, false}, {22050, 2, 15000, 0.4f, false}}},
      {"three rates",
       {{44100, 2, 44100, 0.5f, false},
        {22050, 2, 22050, 0.4f, false},
        {48000, 2, 48000, 0.3f, false}}},
      {"counts that do not divide",
       {{48000, 2, 30001, 0.5f, false},
        {44100, 2, 20011, 0.4f, false},
        {32000, 2, 9999, 0.3f, false}}},
      {"six times the rate, two links of it",
       {{48000, 2, 9000, 0.5f, false}, {8000, 2, 3001, 0.4f, false}, {8000, 2, 2000, 0.3f, false}}},
      {"back to the first rate",
       {{22050, 2, 9000, 0.5f, false},
        {44100, 2, 9000, 0.4f, false},
        {22050, 2, 9000, 0.3f, false}}},
      {"more channels later", {{44100, 2, 30000, 0.5f, false}, {44100, 6, 20000, 0.4f, false}}},
      {"more channels at another rate",
       {{44100, 2, 30000, 0.5f, false}, {32000, 6, 20000, 0.4f, false}}},
      {"fewer channels later", {{48000, 6, 20000, 0.5f, false}, {48000, 2, 30000, 0.4f, false}}},
      {"mono in stereo", {{44100, 2, 20000, 0.5f, false}, {44100, 1, 20000, 0.4f, false}}},
      {"a first link of one audio page",
       {{44100, 2, 2000, 0.5f, false}, {22050, 1, 9000, 0.4f, false}}},
      {"mono between wide links",
       {{32000, 5, 9000, 0.5f, false},
        {16000, 1, 9000, 0.4f, false},
        {32000, 8, 9000, 0.3f, false}}},
  };
  for (const ChainCase &chain : chains) {
    SCOPED_TRACE(chain.name);
    std::string path = folder.path("chain.ogg");
    ASSERT_TRUE(writeWholeFile(path, encodeChain(chain.links)));
    int channels = chain.links[0].channels;
    std::vector<unsigned char> expected = expectedHostStream(path, channels);
    size_t expectedFrames = 0;
    for (const LinkRecipe &link : chain.links)
      expectedFrames += deliveredFrames(link, chain.links[0].rate);
    EXPECT_EQ(expectedFrames * channels * 4, expected.size()) << "every link decodes in full";
    EXPECT_TRUE(expected == expectedHostStream(path, channels, ReadAs::stream))
        << "seeking at open changes nothing of the decoding";

    /* Request sizes that split frames, floats and resampler steps alike. */
    for (int32_t request : {5000, 6, 1 << 20}) {
      OpenResult opened = openReader(*module, path);
      ASSERT_NE(nullptr, opened.reader);
      EXPECT_EQ(chain.links[0].rate, opened.sampleRate);
      EXPECT_EQ(channels, opened.channels);
      std::vector<unsigned char> got = readToEnd(
          *module, opened.reader, [request] { return request; }, request);
      EXPECT_TRUE(got == expected) << request << "-byte reads: " << got.size()
                                   << " bytes delivered, " << expected.size() << " expected";
      module->closeFilterInput(opened.reader);
    }
  }
}

/* The amplitude of a sine of hz in one channel of a host stream, over
 * count frames from frame `from`: exact when the window holds a whole
 * number of its cycles, and blind there to sines of other such
 * frequencies. */
double toneLevel(const std::vector<unsigned char> &stream, int channels, int channel, size_t from,
                 size_t count, double hz, int32_t rate) {
  // Correlates the channel with a cosine and a sine of the wanted frequency. A tone of amplitude A
  // over N frames gives sums whose combined length is A x N / 2, whatever its phase, so doubling
  // and dividing by N returns A.
  double inPhase = 0, quadrature = 0;
  for (size_t i = 0; i < count; ++i) {
    // Byte offset of one float in the interleaved stream. Frame 10, channel 1 of a stereo stream
    // is at (10 x 2 + 1) x 4 = 84.
    size_t at = ((from + i) * channels + channel) * 4;
    // A window that runs past the end gives -1, which no real amplitude can be, so a stream that
    // is too short doesn't pass for silence.
    if (at + 4 > stream.size()) return -1;
    float value;
    memcpy(&value, &stream[at], 4);
    double phase = 2 * 3.14159265358979323846 * hz * static_cast<double>(i) / rate;
    inPhase += value * cos(phase);
    quadrature += value * sin(phase);
  }
  return 2 * sqrt(inPhase * inPhase + quadrature * quadrature) / static_cast<double>(count);
}

// One pair of channel layouts with the mixing expected between them. laterSounding and levels both
// need an entry for each channel of the later link, and each row that is read needs one value for
// each channel of the first.
struct LayoutCase {
  const char *name;
  int firstChannels;
  int laterChannels;
  std::vector<bool> laterSounding; /* which channels of the later link carry a tone */
  /* The level at which each sounding channel's tone lands on each channel
   * delivered, as a share of its own: one row per channel of the later
   * link (rows of silent channels are not read). */
  std::vector<std::vector<double>> levels;
};

TEST(ReadFilterInput, ALaterLinkInAnotherLayoutIsMappedOntoTheFirstBySpeakerPosition) {
  /* Vorbis order: stereo L R; 5.1 FL FC FR RL RR LFE; 7.1 FL FC FR SL SR RL
   * RR LFE. Downmixes to stereo are the Ogg Opus format's (RFC 7845), a
   * mono output the mean of the stereo one's sides. */
  const LayoutCase cases[] = {
      {"mono, then stereo with sound on the right only", 1, 2, {false, true}, {{0}, {0.5}}},
      {"mono, then stereo with sound on the left only", 1, 2, {true, false}, {{0.5}, {0}}},
      {"stereo, then mono", 2, 1, {true}, {{1, 1}}},
      {"stereo, then 5.1 with a tone on every speaker",
       2,
       6,
       {true, true, true, true, true, true},
       {{0.529067, 0},
        {0.374107, 0.374107},
        {0, 0.529067},
        {0.458186, 0.264534},
        {0.264534, 0.458186},
        {0.374107, 0.374107}}},
      {"5.1, then stereo with sound on the right only",
       6,
       2,
       {false, true},
       {{}, {0, 0, 1, 0, 0, 0}}},
      {"5.1, then stereo with sound on the left only",
       6,
       2,
       {true, false},
       {{1, 0, 0, 0, 0, 0}, {}}},
      {"5.1, then mono", 6, 1, {true}, {{1, 0, 1, 0, 0, 0}}},
      {"5.1, then 7.1: the sides join the rears",
       6,
       8,
       {true, true, true, true, true, true, true, true},
       {{1, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0},
        {0, 0, 0, 1, 0, 0},
        {0, 0, 0, 0, 1, 0},
        {0, 0, 0, 1, 0, 0},
        {0, 0, 0, 0, 1, 0},
        {0, 0, 0, 0, 0, 1}}},
  };
  const int32_t rate = 48000;
  const int firstFrames = 4800;
  const float amplitude = 0.25f;
  LoadedModule module;
  ScratchFolder folder;
  for (const LayoutCase &layout : cases) {
    /* At the first link's rate (the reader's own path) and at another (the
     * link resampler's). */
    for (int32_t laterRate : {48000, 32000}) {
      SCOPED_TRACE(std::string(layout.name) + " at " + std::to_string(laterRate) + " Hz");
      LinkRecipe first = {rate,        layout.firstChannels,
                          firstFrames, amplitude,
                          false,       std::vector<double>(layout.firstChannels, 250.0)};
      std::vector<double> tones;
      for (int c = 0; c < layout.laterChannels; ++c) {
        /* libvorbisenc keeps only the low band of a 5.1 or 7.1 link's LFE
         * channel (its last). */
        bool lowFrequency = layout.laterChannels >= 6 && c == layout.laterChannels - 1;
        double hz = lowFrequency ? 80.0 : 300.0 + 200 * c;
        tones.push_back(layout.laterSounding[c] ? hz : 0);
      }
      LinkRecipe later = {laterRate, layout.laterChannels, laterRate, amplitude, false, tones};
      std::string path = folder.path("layouts.ogg");
      ASSERT_TRUE(writeWholeFile(path, encodeChain({first, later})));
      OpenResult opened = openReader(*module, path);
      ASSERT_NE(nullptr, opened.reader);
      EXPECT_EQ(layout.firstChannels, opened.channels);
      std::vector<unsigned char> got = readInChunks(*module, opened.reader);
      module->closeFilterInput(opened.reader);
      int channels = layout.firstChannels;
      ASSERT_EQ(static_cast<size_t>(firstFrames + rate) * channels * 4, got.size());

      /* Each tone's level as the later link alone decodes it (the LFE
       * channel's is not quite the one encoded), then on every channel
       * delivered; half a second in the middle of the link. */
      std::string alonePath = folder.path("later.ogg");
      ASSERT_TRUE(writeWholeFile(alonePath, encodeLink(later, 0)));
      std::vector<unsigned char> alone = expectedHostStream(alonePath, layout.laterChannels);
      size_t from = firstFrames + rate / 4, count = rate / 2;
      for (int c = 0; c < layout.laterChannels; ++c) {
        if (!layout.laterSounding[c]) continue;
        double own = toneLevel(alone, layout.laterChannels, c, laterRate / 4, laterRate / 2,
                               tones[c], laterRate);
        for (int o = 0; o < channels; ++o) {
          double level = toneLevel(got, channels, o, from, count, tones[c], rate) / own;
          EXPECT_NEAR(layout.levels[c][o], level, 0.02)
              << "the tone of channel " << c << " (" << tones[c] << " Hz) on channel " << o;
        }
      }
    }
  }
}

TEST(ReadFilterInput, ALinkThirtyTwoTimesSlowerOrFasterEndsTheStream) {
  /* The second link's identification header claims another rate (its
   * audio is the same 48 kHz stream, decoded as if at that rate). */
  LoadedModule module;
  ScratchFolder folder;
  const LinkRecipe first = {48000, 2, 9000, 0.5f, false};
  std::string firstPath = folder.path("first.ogg");
  ASSERT_TRUE(writeWholeFile(firstPath, encodeLink(first, 0)));
  std::vector<unsigned char> firstOnly = expectedHostStream(firstPath, 2);
  struct RateCase {
    int32_t claimed;
    bool resampled;
  };
  for (const RateCase &rate : {RateCase{1500, false}, RateCase{1549, true},
                               RateCase{1536000, false}, RateCase{1535999, true}}) {
    SCOPED_TRACE(rate.claimed);
    std::vector<unsigned char> second = encodeLink({48000, 2, 9000, 0.4f, false}, 1);
    /* The rate field: 12 bytes into the identification packet, which the
     * first page (27 header bytes, one lacing value) holds alone. */
    for (int i = 0; i < 4; ++i)
      second[28 + 12 + i] = static_cast<unsigned char>(rate.claimed >> (8 * i));
    fixOggPageChecksum(&second, 0);
    std::vector<unsigned char> chain = encodeLink(first, 0);
    chain.insert(chain.end(), second.begin(), second.end());
    std::string path = folder.path("claimed.ogg");
    ASSERT_TRUE(writeWholeFile(path, chain));

    OpenResult opened = openReader(*module, path);
    ASSERT_NE(nullptr, opened.reader);
    std::vector<unsigned char> got = readInChunks(*module, opened.reader);
    unsigned char after[8];
    EXPECT_EQ(0, module->readFilterInput(opened.reader, after, sizeof after)) << "and stays ended";
    module->closeFilterInput(opened.reader);
    if (rate.resampled) {
      EXPECT_TRUE(got == expectedHostStream(path, 2));
      EXPECT_EQ((9000 + deliveredFrames({rate.claimed, 2, 9000, 0.4f, false}, 48000)) * 8,
                got.size());
    } else {
      EXPECT_TRUE(got == firstOnly)
          << got.size() << " bytes, the first link has " << firstOnly.size();
    }
  }
}

TEST(FilterGetFileSize, IsWhatAChainOfThreeRatesDeliversWithinOneByte) {
  LoadedModule module;
  ScratchFolder folder;
  std::string path = folder.path("rates.ogg");
  ASSERT_TRUE(writeWholeFile(path, encodeChain({{44100, 2, 44100, 0.5f, false},
                                                {22050, 2, 22050, 0.4f, false},
                                                {48000, 2, 48000, 0.3f, false}})));
  OpenResult opened = openReader(*module, path);
  ASSERT_NE(nullptr, opened.reader);
  int32_t atOpen = module->filterGetFileSize(opened.reader);
  /* 125,000 frames: into the third link. */
  std::vector<unsigned char> firstPart(1000000);
  ASSERT_EQ(1000000, module->readFilterInput(opened.reader, firstPart.data(), 1000000));
  int32_t inThirdLink = module->filterGetFileSize(opened.reader);
  std::vector<unsigned char> rest = readInChunks(*module, opened.reader);
  module->closeFilterInput(opened.reader);
  int64_t delivered = static_cast<int64_t>(firstPart.size() + rest.size());
  EXPECT_EQ(3 * 44100 * 2 * 4, delivered);
  EXPECT_LE(delivered - 1, atOpen);
  EXPECT_LE(atOpen, delivered);
  EXPECT_EQ(atOpen, inThirdLink)
      << "the size does not change when reading reaches a link of another rate";
}

/* A named pipe served by a thread that writes bytes and then hangs up. */
class PipeServer {
 public:
  PipeServer(const std::string &name, std::vector<unsigned char> bytes)
      : path_("\\\\.\\pipe\\" + name), bytes_(std::move(bytes)) {
    pipe_ = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                             65536, 65536, 0, nullptr);
    thread_ = std::thread([this] {
      ConnectNamedPipe(pipe_, nullptr);
      size_t at = 0;
      while (at < bytes_.size()) {
        DWORD piece = static_cast<DWORD>(bytes_.size() - at < 3000 ? bytes_.size() - at : 3000);
        DWORD wrote = 0;
        if (!WriteFile(pipe_, &bytes_[at], piece, &wrote, nullptr)) break;
        at += wrote;
      }
      FlushFileBuffers(pipe_);
      DisconnectNamedPipe(pipe_);
    });
  }
  ~PipeServer() {
    /* If no reader ever connected, connect and hang up so that the server
     * stops waiting; otherwise this open finds the pipe busy or gone. */
    HANDLE unblock =
        CreateFileA(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (unblock != INVALID_HANDLE_VALUE) CloseHandle(unblock);
    thread_.join();
    CloseHandle(pipe_);
  }
  bool ready() const { return pipe_ != INVALID_HANDLE_VALUE; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::vector<unsigned char> bytes_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

TEST(OpenFilterInput, APipeIsReadAsAStreamToItsEnd) {
  LoadedModule module;
  ScratchFolder folder;
  const ChainCase cases[] = {
      {"one link", {{44100, 2, 40000, 0.5f, false}}},
      {"chain with fewer channels later",
       {{48000, 6, 9000, 0.5f, false}, {22050, 1, 9000, 0.5f, false}}},
  };
  for (const ChainCase &streamCase : cases) {
    SCOPED_TRACE(streamCase.name);
    std::vector<unsigned char> bytes = encodeChain(streamCase.links);
    std::string path = folder.path("piped.ogg");
    ASSERT_TRUE(writeWholeFile(path, bytes));
    int channels = streamCase.links[0].channels;
    std::vector<unsigned char> expected = expectedHostStream(path, channels, ReadAs::stream);

    PipeServer server("ovf-reader-" + std::to_string(GetCurrentProcessId()), bytes);
    ASSERT_TRUE(server.ready());
    OpenResult opened = openReader(*module, server.path());
    ASSERT_NE(nullptr, opened.reader);
    EXPECT_EQ(streamCase.links[0].rate, opened.sampleRate);
    EXPECT_EQ(channels, opened.channels);
    std::vector<unsigned char> got = readInChunks(*module, opened.reader);
    EXPECT_EQ(0, module->filterGetFileSize(opened.reader)) << "a stream has no known length";
    module->closeFilterInput(opened.reader);
    EXPECT_TRUE(got == expected) << got.size() << " bytes delivered, " << expected.size()
                                 << " expected";
  }
}

// Puts the same small stream at the front of a file larger than an int32 can measure. The reader
// must decode it fully yet report no size, while the small file by itself still has one.
TEST(OpenFilterInput, AFileOf2GiBOrMoreDecodesInOrderAsAStreamOfUnknownSize) {
  LoadedModule module;
  ScratchFolder folder;
  std::vector<unsigned char> bytes = encodeLink({44100, 2, 44100, 0.5f, false}, 0);
  std::string smallPath = folder.path("small.ogg");
  ASSERT_TRUE(writeWholeFile(smallPath, bytes));
  std::vector<unsigned char> expected = expectedHostStream(smallPath, 2, ReadAs::stream);
  // Shows that the two ways of reading agree for this file, so a difference found later lies in
  // how the module handles the large one.
  EXPECT_TRUE(expected == expectedHostStream(smallPath, 2));

  /* The real stream, then a sparse tail of zeros past 2 GiB: cheap on disk,
   * removed with the folder. */
  std::string bigPath = folder.path("big.ogg");
  HANDLE big = CreateFileA(bigPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, big);
  DWORD wrote = 0;
  WriteFile(big, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  LARGE_INTEGER end;
  // 2^31 + 4096 = 2,147,487,744 bytes, just above the largest int32 value of 2,147,483,647.
  end.QuadPart = (1ll << 31) + 4096;
  ASSERT_TRUE(SetFilePointerEx(big, end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(big));
  // The reader refuses a file that is open elsewhere, so this handle must go before the open
  // below.
  CloseHandle(big);

  OpenResult opened = openReader(*module, bigPath);
  ASSERT_NE(nullptr, opened.reader);
  EXPECT_EQ(44100, opened.sampleRate);
  EXPECT_EQ(2, opened.channels);
  EXPECT_EQ(0, module->filterGetFileSize(opened.reader));
  std::vector<unsigned char> got = readInChunks(*module, opened.reader, 1 << 20);
  // The zeros after the stream contain no Ogg page, so they must add nothing to the output and
  // cause no error.
  EXPECT_TRUE(got == expected) << got.size() << " bytes delivered, " << expected.size()
                               << " expected";
  module->closeFilterInput(opened.reader);
  EXPECT_TRUE(canOpenExclusively(bigPath));
  DeleteFileA(bigPath.c_str());

  /* The same stream below 2 GiB stays seekable: its size is known. */
  OpenResult small = openReader(*module, smallPath);
  ASSERT_NE(nullptr, small.reader);
  int32_t size = module->filterGetFileSize(small.reader);
  // One second of stereo is 44100 x 8 = 352,800 bytes, and the reported size may differ from that
  // by one byte.
  EXPECT_NEAR(static_cast<double>(expected.size()), size, 1.0);
  module->closeFilterInput(small.reader);
}

TEST(OpenFilterInput, AFileOpenElsewhereIsRefusedAndOpensOnceReleased) {
  LoadedModule module;
  ScratchFolder folder;
  std::string path = folder.path("held.ogg");
  ASSERT_TRUE(writeWholeFile(path, encodeLink({44100, 1, 8000, 0.5f, false}, 0)));
  struct Holder {
    const char *name;
    DWORD access;
    DWORD share;
  };
  const Holder holders[] = {
      {"reading, sharing reads", GENERIC_READ, FILE_SHARE_READ},
      {"reading, sharing everything", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"writing, sharing reads", GENERIC_WRITE, FILE_SHARE_READ},
  };
  for (const Holder &holder : holders) {
    SCOPED_TRACE(holder.name);
    HANDLE other =
        CreateFileA(path.c_str(), holder.access, holder.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    OpenResult refused = openReader(*module, path);
    EXPECT_EQ(nullptr, refused.reader);
    expectOutputsUntouched(refused);
    CloseHandle(other);
    OpenResult opened = openReader(*module, path);
    EXPECT_NE(nullptr, opened.reader);
    if (opened.reader != nullptr) module->closeFilterInput(opened.reader);
  }

  /* A reader holds its file: no second reader, no other open. */
  OpenResult first = openReader(*module, path);
  ASSERT_NE(nullptr, first.reader);
  OpenResult second = openReader(*module, path);
  EXPECT_EQ(nullptr, second.reader);
  expectOutputsUntouched(second);
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr));
  module->closeFilterInput(first.reader);
  EXPECT_TRUE(canOpenExclusively(path)) << "closing the reader closes its file";
}

struct Damage {
  std::string name;
  std::vector<unsigned char> bytes;
};

std::vector<Damage> damagedVariants(const std::vector<unsigned char> &good) {
  std::vector<Damage> out;
  std::vector<size_t> pages = oggPageOffsets(good);
  EXPECT_GE(pages.size(), 4u);
  if (pages.size() < 4) return out;
  out.push_back({"empty", {}});
  out.push_back({"capture pattern only", {'O', 'g', 'g', 'S'}});
  std::mt19937 random(99);
  std::vector<unsigned char> garbage(50000);
  for (unsigned char &byte : garbage) byte = static_cast<unsigned char>(random());
  out.push_back({"garbage", garbage});
  std::vector<unsigned char> oggThenGarbage = garbage;
  memcpy(oggThenGarbage.data(), "OggS", 4);
  out.push_back({"OggS then garbage", oggThenGarbage});
  for (size_t length : {size_t(20), size_t(40), pages[1] + 10, pages[2], pages[2] + 100,
                        pages.back() + 30, good.size() / 2, good.size() - 1}) {
    out.push_back({"truncated to " + std::to_string(length),
                   std::vector<unsigned char>(good.begin(), good.begin() + length)});
  }
  /* Flipped bytes: some where the page checksum catches them, some with the
   * checksum mended so the damage reaches the decoder. */
  struct Flip {
    const char *where;
    size_t page;
    size_t offsetInPage;
  };
  const Flip flips[] = {{"identification channels", 0, 28 + 11},
                        {"identification rate", 0, 28 + 13},
                        {"identification block sizes", 0, 28 + 28},
                        {"comment header", 1, 40},
                        {"codebooks", 1, 400},
                        {"codebooks", 2, 60},
                        {"first audio page", 3, 80},
                        {"later audio page", 4, 200},
                        {"page header granule", 4, 8}};
  for (const Flip &flip : flips) {
    if (flip.page >= pages.size()) continue;
    for (bool mended : {false, true}) {
      std::vector<unsigned char> bytes = good;
      size_t at = pages[flip.page] + flip.offsetInPage;
      if (at >= bytes.size()) continue;
      bytes[at] ^= 0xFF;
      if (mended) fixOggPageChecksum(&bytes, pages[flip.page]);
      out.push_back(
          {std::string("flipped ") + flip.where + (mended ? ", checksum mended" : ""), bytes});
    }
  }
  /* Many scattered flips with every checksum mended. */
  for (int seed = 0; seed < 12; ++seed) {
    std::vector<unsigned char> bytes = good;
    std::mt19937 scatter(seed);
    for (int i = 0; i < 30; ++i)
      bytes[28 + scatter() % (bytes.size() - 28)] ^= 1 << (scatter() % 8);
    for (size_t page : oggPageOffsets(bytes)) fixOggPageChecksum(&bytes, page);
    out.push_back({"scattered flips, seed " + std::to_string(seed), bytes});
  }
  return out;
}

// A damaged file may be refused or may deliver something; both are accepted. What is checked is
// the behaviour around it: untouched outputs on refusal, whole frames and a bounded length
// otherwise, a lasting end, and a file that can be opened again.
TEST(OpenFilterInput, DamagedInputGivesNullOrAShortReadAndLeavesTheFileFree) {
  LoadedModule module;
  ScratchFolder folder;
  for (int channels : {2, 6}) {
    std::vector<unsigned char> good = encodeLink({44100, channels, 150000, 0.5f, false}, 0);
    std::string goodPath = folder.path("good.ogg");
    ASSERT_TRUE(writeWholeFile(goodPath, good));
    size_t fullBytes = expectedHostStream(goodPath, channels).size();
    for (const Damage &damage : damagedVariants(good)) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + damage.name);
      std::string path = folder.path("damaged.ogg");
      ASSERT_TRUE(writeWholeFile(path, damage.bytes));
      // The second attempt repeats the open on the same file, so state left over from the first
      // one, such as an open handle, would change its outcome.
      for (int attempt = 0; attempt < 2; ++attempt) {
        OpenResult opened = openReader(*module, path);
        if (opened.reader == nullptr) {
          expectOutputsUntouched(opened);
        } else {
          EXPECT_EQ(32, opened.bitsPerSample);
          EXPECT_GE(opened.channels, 1);
          std::vector<unsigned char> got = readInChunks(*module, opened.reader, 4000);
          EXPECT_EQ(0u, got.size() % (opened.channels * 4)) << "whole frames only";
          // Damage in the header can change the channel count, and then the length of the intact
          // file is no measure. With the right count, up to 4096 frames more than the intact file
          // are allowed, 32,768 bytes for stereo.
          if (opened.channels == channels) {
            EXPECT_LE(got.size(), fullBytes + 4096u * channels * 4);
          }
          GuardedBuffer buffer(4096);
          EXPECT_EQ(0, module->readFilterInput(opened.reader, buffer.endingAt(4096), 4096));
          EXPECT_EQ(0, module->closeFilterInput(opened.reader));
        }
        EXPECT_TRUE(canOpenExclusively(path)) << "the file is not left open";
      }
    }
  }
}

/* Threads of this process that run in the module now, told by their start
 * address (Wine and the process itself may start threads of their own). */
int threadsInModule(HMODULE module) {
  typedef LONG(WINAPI * QueryThread)(HANDLE, int, void *, ULONG, ULONG *);
  const int startAddressClass = 9; /* ThreadQuerySetWin32StartAddress */
  QueryThread query = reinterpret_cast<QueryThread>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  const unsigned char *image = reinterpret_cast<const unsigned char *>(module);
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
  const IMAGE_NT_HEADERS *headers =
      reinterpret_cast<const IMAGE_NT_HEADERS *>(image + dos->e_lfanew);
  const unsigned char *imageEnd = image + headers->OptionalHeader.SizeOfImage;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (query == nullptr || snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    const unsigned char *start = nullptr;
    if (query(thread, startAddressClass, &start, sizeof start, nullptr) == 0 && start >= image &&
        start < imageEnd)
      ++count;
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}

/* The module's threads once their number has stopped moving: a worker
 * just started may not be running yet, so a single look can miss it. Looks
 * every 10 ms until five looks in a row agree, for at most 3 s. */
int settledThreadsInModule(HMODULE module) {
  int last = threadsInModule(module);
  int agreeing = 0;
  for (int look = 0; look < 300 && agreeing < 5; ++look) {
    Sleep(10);
    int now = threadsInModule(module);
    // One changed count starts the row again. The counts 0, 1, 1, 1, 1, 1, 1 reset it at the first
    // look and return 1 after five more.
    agreeing = now == last ? agreeing + 1 : 0;
    last = now;
  }
  return last;
}

// Counts the processors that the process may run on, which can be fewer than the machine has. If
// the mask can't be read the answer is 1, and the tests that need a worker are skipped.
int processorsOfThisProcess() {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  int count = 0;
  // Each step clears the lowest set bit: 1011 becomes 1010, 1000 and then 0, which makes three
  // processors.
  for (; processMask != 0; processMask &= processMask - 1) ++count;
  return count;
}

/* Holds one reader open for each processor of the process: while it lives
 * the module's budget has no processor spare, and every reader decodes on
 * the host's thread alone. */
class SpareProcessorsTaken {
 public:
  // Gives each reader a file of its own, since a file can be open in one reader only. If a step
  // fails the constructor returns early and taken() stays false; the destructor still closes the
  // readers opened so far.
  SpareProcessorsTaken(const FilterModule &module, ScratchFolder &folder) : module_(module) {
    std::vector<unsigned char> bytes = encodeLink({8000, 1, 4000, 0.5f, false}, 0);
    for (int held = 0; held < processorsOfThisProcess(); ++held) {
      std::string path = folder.path("held-" + std::to_string(held) + ".ogg");
      if (!writeWholeFile(path, bytes)) return;
      OpenResult opened = openReader(module, path);
      if (opened.reader == nullptr) return;
      readers_.push_back(opened.reader);
    }
    taken_ = true;
  }
  ~SpareProcessorsTaken() {
    for (OggReader *reader : readers_) module_.closeFilterInput(reader);
  }
  SpareProcessorsTaken(const SpareProcessorsTaken &) = delete;
  SpareProcessorsTaken &operator=(const SpareProcessorsTaken &) = delete;
  bool taken() const { return taken_; }

 private:
  // Held by reference for the closes in the destructor, so the module must outlive this object.
  const FilterModule &module_;
  std::vector<OggReader *> readers_;
  bool taken_ = false;
};

// A file for comparing the two ways of decoding. The channel count is that of the first link,
// which sets the size of a delivered frame.
struct ParallelCase {
  const char *name;
  std::vector<unsigned char> bytes;
  int channels;
};

/* Files long enough to be decoded on several threads (three segments of
 * about 1 MiB of floats and more), and files that are not. */
std::vector<ParallelCase> parallelCases() {
  std::vector<ParallelCase> cases;
  cases.push_back({"stereo, 12 s", encodeLink({44100, 2, 12 * 44100, 0.5f, false}, 0), 2});
  cases.push_back({"6 channels, 4 s", encodeLink({48000, 6, 4 * 48000, 0.5f, false}, 0), 6});
  cases.push_back({"chain at one rate: stereo, mono, 5 channels",
                   encodeChain({{44100, 2, 5 * 44100, 0.5f, false},
                                {44100, 1, 4 * 44100 + 77, 0.4f, false},
                                {44100, 5, 3 * 44100, 0.3f, false}}),
                   2});
  cases.push_back({"chain: another rate, fewer channels, more channels",
                   encodeChain({{44100, 2, 20000, 0.5f, false},
                                {22050, 1, 9000, 0.4f, false},
                                {32000, 5, 9000, 0.3f, false}}),
                   2});
  std::vector<unsigned char> good = encodeLink({44100, 2, 12 * 44100, 0.5f, false}, 0);
  cases.push_back({"truncated",
                   std::vector<unsigned char>(good.begin(), good.begin() + good.size() * 2 / 3),
                   2});
  std::vector<unsigned char> flipped = good;
  std::mt19937 scatter(7);
  size_t audio = oggPageOffsets(good)[3];
  for (int i = 0; i < 30; ++i)
    flipped[audio + scatter() % (flipped.size() - audio)] ^= 1 << (scatter() % 8);
  for (size_t page : oggPageOffsets(flipped)) fixOggPageChecksum(&flipped, page);
  cases.push_back({"scattered flips in the audio", flipped, 2});
  std::vector<unsigned char> holed = good;
  std::vector<size_t> pages = oggPageOffsets(good);
  holed.erase(holed.begin() + pages[pages.size() / 2], holed.begin() + pages[pages.size() / 2 + 1]);
  cases.push_back({"a page lost in the middle", holed, 2});
  /* Two streams sharing a serial number: one link to the library, which
   * plans the first copy only. */
  std::vector<unsigned char> twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  cases.push_back({"the same file twice, one serial", twice, 2});
  /* FLAC in Ogg: long enough for workers (segments of the shipped size),
   * 16- and 24-bit, stereo and 6 channels, cut and with a page lost. */
  std::vector<unsigned char> flac = encodeFlacLink({44100, 2, 14 * 44100, 16, 4096, true}, 0);
  cases.push_back({"FLAC stereo 16-bit, 14 s", flac, 2});
  cases.push_back({"FLAC 6 channels 24-bit, 5 s, no length in the header",
                   encodeFlacLink({48000, 6, 5 * 48000, 24, 4096, false}, 1), 6});
  cases.push_back({"FLAC mono 24-bit, 30 s, frames of 1152",
                   encodeFlacLink({44100, 1, 30 * 44100, 24, 1152, true}, 2), 1});
  cases.push_back({"FLAC truncated",
                   std::vector<unsigned char>(flac.begin(), flac.begin() + flac.size() * 2 / 3),
                   2});
  std::vector<unsigned char> flacHoled = flac;
  std::vector<size_t> flacPages = oggPageOffsets(flac);
  flacHoled.erase(flacHoled.begin() + flacPages[flacPages.size() / 2],
                  flacHoled.begin() + flacPages[flacPages.size() / 2 + 1]);
  cases.push_back({"FLAC a page lost in the middle", flacHoled, 2});
  ScratchFolder opusFolder;
  std::string opusPath = scratchCopy(opusFolder, "opus.opus");
  if (!opusPath.empty()) {
    std::vector<unsigned char> opus = readWholeFile(opusPath);
    std::vector<unsigned char> mixed = good;
    mixed.insert(mixed.end(), opus.begin(), opus.end());
    mixed.insert(mixed.end(), good.begin(), good.end());
    cases.push_back({"Vorbis, Opus, the same Vorbis again", mixed, 2});
  }
  return cases;
}

/* What a host sees of a file: every byte, the size and the description
 * asked between reads, each request sized by the next of `sizes`. */
struct HostView {
  std::vector<unsigned char> bytes;
  std::vector<int32_t> sizes;
  std::vector<std::string> descriptions;
};

HostView readAsAHost(const FilterModule &module, const std::string &path,
                     const std::vector<int32_t> &sizes) {
  HostView view;
  OpenResult opened = openReader(module, path);
  EXPECT_NE(nullptr, opened.reader);
  if (opened.reader == nullptr) return view;
  GuardedBuffer buffer(1 << 20);
  for (size_t call = 0; call < 10000000; ++call) {
    if (call % 499 == 0) {
      char text[1100];
      view.sizes.push_back(module.filterGetFileSize(opened.reader));
      module.filterOptionsString(opened.reader, text);
      view.descriptions.push_back(text);
    }
    int32_t wanted = sizes[call % sizes.size()];
    unsigned char *into = buffer.endingAt(wanted);
    int32_t got = module.readFilterInput(opened.reader, into, wanted);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, wanted);
    if (got < 0 || got > wanted) break;
    view.bytes.insert(view.bytes.end(), into, into + got);
    if (got < wanted) break;
  }
  /* Past the end every read is empty, whoever decodes. */
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(0, module.readFilterInput(opened.reader, buffer.endingAt(4096), 4096));
  EXPECT_EQ(0, module.closeFilterInput(opened.reader));
  return view;
}

TEST(ReadFilterInput, DecodingOnSeveralThreadsDeliversWhatTheHostsThreadAloneDelivers) {
  LoadedModule module;
  ScratchFolder folder;
  const std::vector<std::vector<int32_t>> requestSizes = {
      {8192}, {6}, {4095}, {1 << 20}, {3, 40000, 7, 16384, 5000, 1 << 20, 1, 8191}};
  for (const ParallelCase &file : parallelCases()) {
    std::string path = folder.path("parallel.ogg");
    ASSERT_TRUE(writeWholeFile(path, file.bytes));
    for (const std::vector<int32_t> &sizes : requestSizes) {
      SCOPED_TRACE(std::string(file.name) + ", requests of " + std::to_string(sizes[0]) +
                   (sizes.size() > 1 ? " and others" : ""));
      HostView parallel = readAsAHost(*module, path, sizes);
      HostView alone;
      {
        SpareProcessorsTaken taken(*module, folder);
        ASSERT_TRUE(taken.taken());
        alone = readAsAHost(*module, path, sizes);
      }
      EXPECT_EQ(0, threadsInModule(module->library)) << "every worker has ended";
      EXPECT_FALSE(parallel.bytes.empty());
      EXPECT_EQ(0u, parallel.bytes.size() % (file.channels * 4)) << "whole frames";
      EXPECT_TRUE(parallel.bytes == alone.bytes)
          << parallel.bytes.size() << " bytes on several threads, " << alone.bytes.size()
          << " on one";
      /* In a chained file too: the description answers for the link the
       * host is reading, wherever the workers are. */
      EXPECT_TRUE(parallel.sizes == alone.sizes);
      EXPECT_TRUE(parallel.descriptions == alone.descriptions);
    }
  }
}

/* The module's ReadFile as a slow disk shows it to a worker: the first read
 * on any thread but the host's stalls until the test lets it go. */
struct StallingReads {
  decltype(&ReadFile) original = nullptr;
  DWORD hostThread = 0;
  HANDLE stallBegan = nullptr; /* set as the stalled read begins */
  HANDLE release = nullptr;    /* the stalled read goes on when set */
  // Counts the reads made on threads other than the host's. It is raised with an interlocked call
  // because several workers may read at once, and only the one that makes it 1 stalls.
  LONG workerReads = 0;
} stallingReads;

BOOL WINAPI stallingReadFile(HANDLE file, LPVOID buffer, DWORD wanted, LPDWORD got,
                             LPOVERLAPPED overlapped) {
  if (GetCurrentThreadId() != stallingReads.hostThread &&
      InterlockedIncrement(&stallingReads.workerReads) == 1) {
    SetEvent(stallingReads.stallBegan);
    WaitForSingleObject(stallingReads.release, 20000);
  }
  return stallingReads.original(file, buffer, wanted, got, overlapped);
}

TEST(ReadFilterInput, SizeAndDescriptionAnswerAtOnceWhileAWorkersReadStalls) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: no worker";
  LoadedModule module;
  ScratchFolder folder;
  std::string path = folder.path("stalling.ogg");
  ASSERT_TRUE(writeWholeFile(path, encodeLink({44100, 2, 12 * 44100, 0.5f, false}, 0)));
  const HostView unhindered = readAsAHost(*module, path, {8192});

  ScopedImportPatch patch(module->library, "kernel32.dll", "ReadFile",
                          reinterpret_cast<void *>(&stallingReadFile));
  ASSERT_TRUE(patch.active());
  stallingReads.original = reinterpret_cast<decltype(&ReadFile)>(patch.original());
  stallingReads.hostThread = GetCurrentThreadId();
  stallingReads.stallBegan = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  stallingReads.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  stallingReads.workerReads = 0;

  OpenResult opened = openReader(*module, path);
  ASSERT_NE(nullptr, opened.reader);
  std::vector<unsigned char> bytes(8192);
  ASSERT_EQ(8192, module->readFilterInput(opened.reader, bytes.data(), 8192));
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(stallingReads.stallBegan, 10000))
      << "the first read starts a worker, which reads the file";

  /* The stall lasts until released (20 s at most): the queries must not
   * wait for it. */
  const DWORD before = GetTickCount();
  EXPECT_EQ(unhindered.sizes[0], module->filterGetFileSize(opened.reader));
  char text[1100];
  module->filterOptionsString(opened.reader, text);
  EXPECT_EQ(unhindered.descriptions[0], std::string(text));
  EXPECT_LT(GetTickCount() - before, 2000u)
      << "the size and description waited for the stalled read";
  SetEvent(stallingReads.release);

  /* Once the disk answers, the rest of the file comes as without the stall. */
  std::vector<unsigned char> piece(8192);
  for (int32_t got = 8192; got == 8192;) {
    got = module->readFilterInput(opened.reader, piece.data(), 8192);
    ASSERT_GE(got, 0);
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
  }
  EXPECT_EQ(0, module->closeFilterInput(opened.reader));
  EXPECT_TRUE(bytes == unhindered.bytes)
      << bytes.size() << " bytes, " << unhindered.bytes.size() << " without the stall";
  CloseHandle(stallingReads.stallBegan);
  CloseHandle(stallingReads.release);
}

/* The module's ReadFile as a disk that is slow from some place on: every
 * read at or beyond slowFrom on a thread other than the host's takes
 * stallMs. */
struct SlowReads {
  decltype(&ReadFile) original = nullptr;
  DWORD hostThread = 0;
  int64_t slowFrom = 0;
  DWORD stallMs = 0;
  LONG stalled = 0; /* reads that stalled */
} slowReads;

BOOL WINAPI slowReadFile(HANDLE file, LPVOID buffer, DWORD wanted, LPDWORD got,
                         LPOVERLAPPED overlapped) {
  if (GetCurrentThreadId() != slowReads.hostThread) {
    int64_t at = 0;
    if (overlapped != nullptr) {
      at = (static_cast<int64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    } else {
      LARGE_INTEGER zero = {}, position = {};
      SetFilePointerEx(file, zero, &position, FILE_CURRENT);
      at = position.QuadPart;
    }
    if (at + static_cast<int64_t>(wanted) > slowReads.slowFrom) {
      InterlockedIncrement(&slowReads.stalled);
      Sleep(slowReads.stallMs);
    }
  }
  return slowReads.original(file, buffer, wanted, got, overlapped);
}

TEST(ReadFilterInput, StalledWorkerReadsHoldUpNeitherTheHostsReadsNorTheCloseBeyondOneRead) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: no worker";
  LoadedModule module;
  ScratchFolder folder;
  std::string path = folder.path("slow-disk.ogg");
  std::vector<unsigned char> file = encodeLink({44100, 2, 30 * 44100, 0.5f, false}, 0);
  ASSERT_TRUE(writeWholeFile(path, file));
  const HostView unhindered = readAsAHost(*module, path, {8192});
  const size_t firstPart = unhindered.bytes.size() * 2 / 5 / 8192 * 8192;

  ScopedImportPatch patch(module->library, "kernel32.dll", "ReadFile",
                          reinterpret_cast<void *>(&slowReadFile));
  ASSERT_TRUE(patch.active());
  slowReads.original = reinterpret_cast<decltype(&ReadFile)>(patch.original());
  slowReads.hostThread = GetCurrentThreadId();
  slowReads.slowFrom = static_cast<int64_t>(file.size()) * 3 / 5;
  slowReads.stallMs = 1500;
  slowReads.stalled = 0;

  OpenResult opened = openReader(*module, path);
  ASSERT_NE(nullptr, opened.reader);
  /* The first 40 % of the stream needs the first 40 % of the file only:
   * the host's thread reads it at its own pace whatever the workers wait
   * for (one thread takes a small fraction of a second for it). */
  std::vector<unsigned char> bytes(firstPart);
  const DWORD readStart = GetTickCount();
  for (size_t at = 0; at < firstPart; at += 8192)
    ASSERT_EQ(8192, module->readFilterInput(opened.reader, bytes.data() + at, 8192));
  const DWORD readTime = GetTickCount() - readStart;
  EXPECT_LT(readTime, slowReads.stallMs) << "the host waited for a stalled read";
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), unhindered.bytes.begin()));

  /* Each worker may be inside one stalled read; they stall side by side,
   * and none starts another once the close has begun. */
  const DWORD closeStart = GetTickCount();
  EXPECT_EQ(0, module->closeFilterInput(opened.reader));
  const DWORD closeTime = GetTickCount() - closeStart;
  EXPECT_LT(closeTime, 2 * slowReads.stallMs)
      << "the close waited for more than one read of each worker";
  EXPECT_EQ(0, threadsInModule(module->library)) << "the workers had ended when the close returned";
  EXPECT_LT(0, slowReads.stalled) << "the workers did meet the slow part of the disk";
  std::printf("first 40 %%: %lu ms; close: %lu ms; %ld stalled reads\n",
              static_cast<unsigned long>(readTime), static_cast<unsigned long>(closeTime),
              static_cast<long>(slowReads.stalled));
}

TEST(ReadFilterInput, WorkersStartAtTheFirstReadOnlyWhileAProcessorIsSpareAndEndByTheClose) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: no worker";
  LoadedModule module;
  ScratchFolder folder;
  std::string path = folder.path("long.ogg");
  /* More segments than the ring holds: the worker still waits for a slot
   * when it is looked for. */
  ASSERT_TRUE(writeWholeFile(path, encodeLink({44100, 2, 120 * 44100, 0.5f, false}, 0)));
  ASSERT_EQ(0, threadsInModule(module->library)) << "no reader open, no worker";

  OpenResult alone = openReader(*module, path);
  ASSERT_NE(nullptr, alone.reader);
  EXPECT_EQ(0, threadsInModule(module->library)) << "the open starts nothing";
  char text[1100];
  module->filterOptionsString(alone.reader, text);
  EXPECT_LT(0, module->filterGetFileSize(alone.reader));
  EXPECT_EQ(0, threadsInModule(module->library)) << "nor do the information calls";
  GuardedBuffer buffer(8192);
  EXPECT_EQ(8192, module->readFilterInput(alone.reader, buffer.endingAt(8192), 8192));
  EXPECT_LE(1, settledThreadsInModule(module->library))
      << "a spare processor: the first read starts a worker";
  EXPECT_EQ(0, module->closeFilterInput(alone.reader));
  EXPECT_EQ(0, threadsInModule(module->library)) << "the close ends the workers";

  {
    SpareProcessorsTaken taken(*module, folder);
    ASSERT_TRUE(taken.taken());
    OpenResult crowded = openReader(*module, path);
    ASSERT_NE(nullptr, crowded.reader);
    EXPECT_EQ(8192, module->readFilterInput(crowded.reader, buffer.endingAt(8192), 8192));
    EXPECT_EQ(0, settledThreadsInModule(module->library)) << "no processor spare: no worker";
    module->closeFilterInput(crowded.reader);
  }

  /* A short file is decoded on the host's thread alone. */
  std::string shortPath = folder.path("short.ogg");
  ASSERT_TRUE(writeWholeFile(shortPath, encodeLink({44100, 2, 44100, 0.5f, false}, 0)));
  OpenResult brief = openReader(*module, shortPath);
  ASSERT_NE(nullptr, brief.reader);
  EXPECT_EQ(8192, module->readFilterInput(brief.reader, buffer.endingAt(8192), 8192));
  EXPECT_EQ(0, settledThreadsInModule(module->library));
  module->closeFilterInput(brief.reader);
}

TEST(ReadFilterInput, OnlyFilesOfVorbisLinksAtTheFirstLinksRateAndChannelsStartWorkers) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: no worker";
  LoadedModule module;
  ScratchFolder folder;
  std::string opusPath = scratchCopy(folder, "opus.opus");
  ASSERT_FALSE(opusPath.empty());
  std::vector<unsigned char> opus = readWholeFile(opusPath);
  std::vector<unsigned char> vorbisThenOpus = encodeLink({44100, 2, 12 * 44100, 0.5f, false}, 0);
  vorbisThenOpus.insert(vorbisThenOpus.end(), opus.begin(), opus.end());
  struct WorkerCase {
    const char *name;
    std::vector<unsigned char> bytes;
    bool workers; /* whether the first read of a spare processor starts one */
  };
  /* Long enough for several threads, and for a worker to be still at work
   * at the first look (as in the test above); differing only in what the
   * pipeline must do to the later links. */
  const WorkerCase cases[] = {
      {"Vorbis links at one rate and layout",
       encodeChain({{44100, 2, 80 * 44100, 0.5f, false}, {44100, 2, 40 * 44100, 0.4f, false}}),
       true},
      {"a later link of fewer channels",
       encodeChain({{44100, 2, 8 * 44100, 0.5f, false}, {44100, 1, 4 * 44100, 0.4f, false}}),
       false},
      {"a later link at another rate",
       encodeChain({{44100, 2, 8 * 44100, 0.5f, false}, {22050, 2, 4 * 22050, 0.4f, false}}),
       false},
      {"a Vorbis link, then an Opus link", vorbisThenOpus, false},
  };
  for (const WorkerCase &file : cases) {
    SCOPED_TRACE(file.name);
    std::string path = folder.path("which.ogg");
    ASSERT_TRUE(writeWholeFile(path, file.bytes));
    OpenResult opened = openReader(*module, path);
    ASSERT_NE(nullptr, opened.reader);
    GuardedBuffer buffer(1 << 20);
    EXPECT_EQ(8192, module->readFilterInput(opened.reader, buffer.endingAt(8192), 8192));
    if (file.workers) {
      EXPECT_LE(1, settledThreadsInModule(module->library))
          << "a spare processor: the first read starts a worker";
    } else {
      EXPECT_EQ(0, settledThreadsInModule(module->library)) << "decoded on the host's thread alone";
      /* Nor does the host's thread catching up start one later. */
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(1 << 20,
                  module->readFilterInput(opened.reader, buffer.endingAt(1 << 20), 1 << 20));
      EXPECT_EQ(0, settledThreadsInModule(module->library)) << "decoded on the host's thread alone";
    }
    EXPECT_EQ(0, module->closeFilterInput(opened.reader));
    EXPECT_EQ(0, threadsInModule(module->library));
  }
}

TEST(ReadFilterInput,
     WorkersGiveTheirProcessorsBackToReadersOpenedAfterThemAndTheBytesStayTheSame) {
  if (processorsOfThisProcess() < 2) GTEST_SKIP() << "one processor: no worker";
  LoadedModule module;
  ScratchFolder folder;
  std::string path = folder.path("first.ogg");
  /* More segments than the ring holds, so that the worker still waits for
   * a slot when the processors are taken. */
  ASSERT_TRUE(writeWholeFile(path, encodeLink({44100, 2, 120 * 44100, 0.5f, false}, 0)));
  std::vector<unsigned char> expected = expectedHostStream(path, 2);

  OpenResult first = openReader(*module, path);
  ASSERT_NE(nullptr, first.reader);
  GuardedBuffer buffer(8192);
  ASSERT_EQ(8192, module->readFilterInput(first.reader, buffer.endingAt(8192), 8192));
  std::vector<unsigned char> got(buffer.endingAt(8192), buffer.endingAt(8192) + 8192);
  ASSERT_LE(1, settledThreadsInModule(module->library));
  {
    SpareProcessorsTaken taken(*module, folder);
    ASSERT_TRUE(taken.taken());
    /* With the processors all held by readers, the workers end as they
     * look for their next segment; the host's thread decodes the rest. */
    for (int wait = 0; wait < 200 && threadsInModule(module->library) > 0; ++wait) Sleep(10);
    EXPECT_EQ(0, threadsInModule(module->library)) << "the first reader's workers have ended";
    std::vector<unsigned char> rest = readInChunks(*module, first.reader);
    got.insert(got.end(), rest.begin(), rest.end());
  }
  EXPECT_TRUE(got == expected) << got.size() << " bytes delivered, " << expected.size()
                               << " expected";
  EXPECT_EQ(0, module->closeFilterInput(first.reader));
  EXPECT_EQ(0, threadsInModule(module->library));
}

TEST(OpenFilterInput, AMissingFileGivesNullAndTouchesNoOutput) {
  LoadedModule module;
  ScratchFolder folder;
  for (const std::string &path :
       {folder.path("absent.ogg"), folder.path("no\\such\\folder.ogg"), folder.root()}) {
    OpenResult opened = openReader(*module, path);
    EXPECT_EQ(nullptr, opened.reader) << path;
    expectOutputsUntouched(opened);
  }
}

} // namespace
