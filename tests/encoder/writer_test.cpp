/*
 * The module's save path as the host drives it: OpenFilterOutput,
 * WriteFilterOutput and CloseFilterOutput, with the files read back by
 * libvorbisfile and by a page parser of the test's own.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include "encoder/sample_conversion.h"
#include "import_patch.h"
#include "settings/settings_word.h"
#include "test_files.h"

namespace {

/* The writer's limit for float samples, at the host's scale. */
const float encoderSampleLimitAtHostScale = encoderSampleLimit * HOST_FLOAT_FULL_SCALE;

/* ---- signals ---------------------------------------------------------- */

/* A deterministic music-like signal (a chord, plucked notes, a little
 * noise), interleaved 16-bit samples. */
std::vector<int16_t> musicLike16(int frames, int channels, uint32_t seed) {
  std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
  const double rate = 44100.0, pi = 3.14159265358979;
  const double scale[] = {261.63, 293.66, 329.63, 392.0, 440.0, 523.25};
  uint32_t noise = seed * 2654435761u + 1;
  for (int i = 0; i < frames; ++i) {
    double t = i / rate;
    int note = static_cast<int>(t * 4);
    double sinceNote = t - note / 4.0;
    double freq = scale[(note * 7 + seed) % 6];
    for (int c = 0; c < channels; ++c) {
      double v = 0.05 * sin(2 * pi * 110 * t + c) + 0.05 * sin(2 * pi * 164.81 * t);
      v += 0.3 * (sin(2 * pi * freq * sinceNote) + 0.3 * sin(4 * pi * freq * sinceNote)) *
           exp(-sinceNote / 0.15) * (c == 0 ? 0.8 : 1.1);
      noise = noise * 1664525u + 1013904223u;
      v += 0.003 * ((noise >> 8) / 16777216.0 - 0.5);
      samples[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(lrint(v * 32767.0));
    }
  }
  return samples;
}

/* ---- reading written files -------------------------------------------- */

struct DecodedFile {
  bool opened = false;
  int channels = 0;
  long rate = 0;
  std::vector<float> samples; /* interleaved, +/-1.0 */
  int64_t frames() const { return channels ? static_cast<int64_t>(samples.size()) / channels : 0; }
};

DecodedFile decodeFile(const std::string &path) {
  DecodedFile decoded;
  OggVorbis_File file;
  if (ov_fopen(path.c_str(), &file) != 0) return decoded;
  decoded.opened = true;
  vorbis_info *info = ov_info(&file, -1);
  decoded.channels = info->channels;
  decoded.rate = info->rate;
  for (;;) {
    float **pcm = nullptr;
    int section = 0;
    long frames = ov_read_float(&file, &pcm, 1024, &section);
    if (frames <= 0) break;
    for (long i = 0; i < frames; ++i)
      for (int c = 0; c < decoded.channels; ++c) decoded.samples.push_back(pcm[c][i]);
  }
  ov_clear(&file);
  return decoded;
}

struct OggPage {
  uint8_t flags = 0; /* 1 continued, 2 first of stream, 4 last of stream */
  int64_t granule = 0;
  uint32_t serial = 0;
  std::vector<uint8_t> lacing;
  std::vector<uint8_t> body;
};

/* Splits a file into its Ogg pages; stops at anything that is not one. */
std::vector<OggPage> readPages(const std::vector<unsigned char> &bytes) {
  std::vector<OggPage> pages;
  size_t at = 0;
  while (at + 27 <= bytes.size() && memcmp(&bytes[at], "OggS", 4) == 0) {
    OggPage page;
    page.flags = bytes[at + 5];
    memcpy(&page.granule, &bytes[at + 6], 8);
    memcpy(&page.serial, &bytes[at + 14], 4);
    size_t segments = bytes[at + 26];
    if (at + 27 + segments > bytes.size()) break;
    page.lacing.assign(bytes.begin() + at + 27, bytes.begin() + at + 27 + segments);
    size_t bodySize = 0;
    for (uint8_t lace : page.lacing) bodySize += lace;
    size_t bodyAt = at + 27 + segments;
    if (bodyAt + bodySize > bytes.size()) break;
    page.body.assign(bytes.begin() + bodyAt, bytes.begin() + bodyAt + bodySize);
    pages.push_back(page);
    at = bodyAt + bodySize;
  }
  return pages;
}

/* Bitrate fields of the identification header (the first page's body). */
struct HeaderBitrates {
  int32_t upper, nominal, lower;
};

HeaderBitrates headerBitrates(const std::vector<OggPage> &pages) {
  HeaderBitrates rates = {0, 0, 0};
  if (pages.empty() || pages[0].body.size() < 28) return rates;
  memcpy(&rates.upper, &pages[0].body[16], 4);
  memcpy(&rates.nominal, &pages[0].body[20], 4);
  memcpy(&rates.lower, &pages[0].body[24], 4);
  return rates;
}

/* True when nobody holds the file open: the module closed its handle. */
bool nobodyHoldsOpen(const std::string &path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

const std::vector<unsigned char> precious = {'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n'};

/* Records the module takes with LocalAlloc and has not given back with
 * LocalFree, seen through its own imports of the two. */
struct RecordLedger {
  void *realAlloc = nullptr;
  void *realFree = nullptr;
  int live = 0;
};
RecordLedger ledger;

HLOCAL WINAPI countingLocalAlloc(UINT flags, SIZE_T bytes) {
  HLOCAL record = reinterpret_cast<decltype(&LocalAlloc)>(ledger.realAlloc)(flags, bytes);
  if (record != nullptr) ++ledger.live;
  return record;
}

HLOCAL WINAPI countingLocalFree(HLOCAL record) {
  HLOCAL result = reinterpret_cast<decltype(&LocalFree)>(ledger.realFree)(record);
  if (record != nullptr && result == nullptr) --ledger.live;
  return result;
}

/* Settings words as the host stores them. */
const SettingsWord defaultWord = 0;
SettingsWord vbrWord(uint32_t position) { return position * 4 + 1; }
SettingsWord cbrWord(uint32_t kbps) { return kbps * 4 + 3; }

class Writer : public ::testing::Test {
 protected:
  LoadedModule module;
  ScratchFolder folder;

  void SetUp() override {
    ledger = RecordLedger();
    allocPatch_.reset(new ScopedImportPatch(module->library, "kernel32.dll", "LocalAlloc",
                                            reinterpret_cast<void *>(&countingLocalAlloc)));
    freePatch_.reset(new ScopedImportPatch(module->library, "kernel32.dll", "LocalFree",
                                           reinterpret_cast<void *>(&countingLocalFree)));
    ASSERT_TRUE(allocPatch_->active() && freePatch_->active())
        << "the module imports no LocalAlloc/LocalFree";
    ledger.realAlloc = allocPatch_->original();
    ledger.realFree = freePatch_->original();
  }
  void TearDown() override {
    EXPECT_EQ(0, ledger.live) << "a writer record was left behind";
    freePatch_.reset();
    allocPatch_.reset();
  }

  /* Writes samples as one file, handing over callBytes per call (0: all in
   * one call); returns CloseFilterOutput's result, or -12345 if the open
   * failed. */
  int32_t writeFile(const std::string &path, const void *samples, int32_t byteCount, int bits,
                    int channels, SettingsWord settings, int32_t callBytes = 0,
                    int32_t rate = 44100) {
    int32_t chunk = 0;
    OggWriter *writer =
        module->openFilterOutput(path.c_str(), rate, static_cast<uint16_t>(bits),
                                 static_cast<uint16_t>(channels), 0, &chunk, settings);
    if (writer == nullptr) return -12345;
    const unsigned char *next = static_cast<const unsigned char *>(samples);
    int32_t left = byteCount;
    while (left > 0) {
      int32_t step = callBytes > 0 && callBytes < left ? callBytes : left;
      EXPECT_EQ(step, module->writeFilterOutput(writer, next, step));
      next += step;
      left -= step;
    }
    return module->closeFilterOutput(writer);
  }

 private:
  std::unique_ptr<ScopedImportPatch> allocPatch_, freePatch_;
};

/* ---- opening ---------------------------------------------------------- */

TEST_F(Writer, FormatsWithoutAConversionAreRefusedWithNothingTouched) {
  struct Format {
    int bits, channels;
  };
  const Format refused[] = {{16, 0}, {16, 3}, {16, 65535}, {8, 8},  {0, 2},  {4, 2},
                            {12, 1}, {20, 2}, {31, 2},     {33, 1}, {64, 2}, {65535, 1}};
  std::string fresh = folder.path("fresh.ogg");
  std::string existing = folder.path("existing.ogg");
  ASSERT_TRUE(writeWholeFile(existing, precious));
  for (const Format &format : refused) {
    SCOPED_TRACE(testing::Message() << format.bits << " bits, " << format.channels << " channels");
    for (const std::string &path : {fresh, existing}) {
      int32_t chunk = -7;
      OggWriter *writer =
          module->openFilterOutput(path.c_str(), 44100, static_cast<uint16_t>(format.bits),
                                   static_cast<uint16_t>(format.channels), 0, &chunk, 0);
      EXPECT_EQ(nullptr, writer);
      EXPECT_EQ(-7, chunk) << "chunk size written on failure";
    }
    EXPECT_FALSE(fileExists(fresh));
    EXPECT_EQ(precious, readWholeFile(existing));
    EXPECT_EQ(0, ledger.live);
  }
}

TEST_F(Writer, SettingsTheEncoderRefusesLeaveAnExistingFileIntact) {
  struct Refusal {
    const char *what;
    SettingsWord settings;
    int32_t rate;
  };
  const Refusal refusals[] = {
      {"Abr at 0 kbps, no bounds (word 2)", 2, 44100},
      {"Cbr at 0 kbps (word 3)", 3, 44100},
      {"Abr 128 kbps at 96 kHz, where the library has no managed setup", 0x680802, 96000},
      {"Cbr 128 kbps at 96 kHz", cbrWord(128), 96000},
      {"a sample rate of 0", defaultWord, 0},
      {"a sample rate of 1 MHz", defaultWord, 1000000},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    std::string existing = folder.path("existing.ogg");
    std::string fresh = folder.path("fresh.ogg");
    ASSERT_TRUE(writeWholeFile(existing, precious));
    for (const std::string &path : {existing, fresh}) {
      int32_t chunk = -7;
      EXPECT_EQ(nullptr, module->openFilterOutput(path.c_str(), refusal.rate, 16, 2, 0, &chunk,
                                                  refusal.settings));
      EXPECT_EQ(-7, chunk);
    }
    EXPECT_EQ(precious, readWholeFile(existing)) << "a refused save destroyed the old file";
    EXPECT_FALSE(fileExists(fresh));
    EXPECT_EQ(0, ledger.live) << "a refused open kept its record";
  }
}

TEST_F(Writer, APathThatCannotBeCreatedIsRefused) {
  int32_t chunk = -7;
  std::string path = folder.path("no such folder\\out.ogg");
  EXPECT_EQ(nullptr, module->openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0));
  EXPECT_EQ(-7, chunk);
}

TEST_F(Writer, ChunkSizeIsTheByteSizeOf1024Frames) {
  struct Case {
    int bits, channels;
    int32_t chunk;
  };
  const Case cases[] = {{8, 1, 1024},  {8, 2, 2048},  {16, 1, 2048}, {16, 2, 4096},
                        {24, 1, 3072}, {24, 2, 6144}, {32, 1, 4096}, {32, 2, 8192}};
  for (const Case &c : cases) {
    std::string path = folder.path("chunk.ogg");
    int32_t chunk = 0;
    OggWriter *writer = module->openFilterOutput(path.c_str(), 44100, static_cast<uint16_t>(c.bits),
                                                 static_cast<uint16_t>(c.channels), 0, &chunk, 0);
    ASSERT_NE(nullptr, writer) << c.bits << " bits, " << c.channels << " channels";
    EXPECT_EQ(c.chunk, chunk) << c.bits << " bits, " << c.channels << " channels";
    EXPECT_EQ(0, module->closeFilterOutput(writer));
  }
}

TEST_F(Writer, SettingsReachTheEncoderAsTheirBitrates) {
  // The identification header carries the bounds and nominal bitrate the
  // encoder was set up with; -1 is "no bound".
  struct Case {
    const char *what;
    SettingsWord settings;
    HeaderBitrates expected;
  };
  const Case cases[] = {
      {"Abr 160 kbps, no bounds (defaults)", 0x680A02, {-1, 160000, -1}},
      {"Abr 128 kbps within 64..256", 0x1020080E, {256000, 128000, 64000}},
      {"Cbr 128 kbps", cbrWord(128), {128000, 128000, 128000}},
      {"Cbr 160 kbps (word 643)", 643, {160000, 160000, 160000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = folder.path("rates.ogg");
    ASSERT_EQ(0, writeFile(path, nullptr, 0, 16, 2, c.settings));
    HeaderBitrates got = headerBitrates(readPages(readWholeFile(path)));
    EXPECT_EQ(c.expected.upper, got.upper);
    EXPECT_EQ(c.expected.nominal, got.nominal);
    EXPECT_EQ(c.expected.lower, got.lower);
  }
}

TEST_F(Writer, QualityBelowTheLibrarysFloorIsRaisedToItAndTheRestPassExactly) {
  // A Vbr file's nominal bitrate follows the quality it was set up with.
  auto nominalAt = [&](SettingsWord settings) {
    std::string path = folder.path("quality.ogg");
    EXPECT_EQ(0, writeFile(path, nullptr, 0, 16, 2, settings)) << std::hex << settings;
    HeaderBitrates rates = headerBitrates(readPages(readWholeFile(path)));
    return rates.nominal;
  };
  const int32_t atFloor = nominalAt(vbrWord(100)); // quality -0.1 for the library
  for (uint32_t position : {0u, 1u, 50u, 99u})
    EXPECT_EQ(atFloor, nominalAt(vbrWord(position))) << position;
  EXPECT_LT(atFloor, nominalAt(vbrWord(101)));
  EXPECT_EQ(nominalAt(defaultWord), nominalAt(vbrWord(500)));
  // Positions beyond the slider's 1200 are the library's top quality.
  EXPECT_EQ(nominalAt(vbrWord(1200)), nominalAt(vbrWord(100000)));
}

/* The bitrates handed to vorbis_encode_init, in bits per second; -1 is no
 * bound. */
struct ManagedArguments {
  long maxBitrate, nominalBitrate, minBitrate;
};

/* The file the module's writer makes when the library gets exactly these
 * arguments: the writer's calls made here directly, in its steps of 1024
 * frames, with no worker thread (which changes no byte). Empty when the
 * library refuses them. */
std::vector<unsigned char> encodeWithTheLibrary(const std::vector<int16_t> &samples, int channels,
                                                int32_t rate, ManagedArguments arguments,
                                                const std::string &path) {
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init(&info, channels, rate, arguments.maxBitrate, arguments.nominalBitrate,
                         arguments.minBitrate) != 0)
    return {};
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 1);
  ogg_packet headers[3];
  vorbis_analysis_headerout(&dsp, &comment, &headers[0], &headers[1], &headers[2]);
  for (ogg_packet &header : headers) ogg_stream_packetin(&stream, &header);
  std::vector<unsigned char> file;
  ogg_page page;
  auto append = [&] {
    file.insert(file.end(), page.header, page.header + page.header_len);
    file.insert(file.end(), page.body, page.body + page.body_len);
  };
  while (ogg_stream_flush(&stream, &page)) append();
  const int frames = static_cast<int>(samples.size()) / channels;
  ogg_packet packet;
  auto drain = [&] {
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page)) append();
      }
    }
  };
  for (int done = 0; done < frames; done += writerChunkFrames) {
    int step = frames - done < writerChunkFrames ? frames - done : writerChunkFrames;
    float **buffer = vorbis_analysis_buffer(&dsp, step);
    for (int i = 0; i < step; ++i)
      for (int c = 0; c < channels; ++c)
        buffer[c][i] = samples[(done + i) * channels + c] / 32768.0f;
    vorbis_analysis_wrote(&dsp, step);
    drain();
  }
  vorbis_analysis_wrote(&dsp, 0);
  drain();
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  writeWholeFile(path, file);
  return file;
}

EncoderSettings abrSettings(uint32_t nominal, uint32_t min = 0, uint32_t max = 0) {
  EncoderSettings settings = {};
  settings.mode = Abr;
  settings.nominalBitrate = nominal;
  settings.useMinBitrate = min != 0;
  settings.minBitrate = min;
  settings.useMaxBitrate = max != 0;
  settings.maxBitrate = max;
  return settings;
}

TEST_F(Writer, ManagedBitratesReachTheLibraryAsTheyAreOrHeldToWhatItTakes) {
  // The module's file is the same to the byte (serial numbers aside) as the
  // library's own with the arguments in the table: settings the library
  // takes pass unchanged; a nominal or constant bitrate it has no setup for
  // at the file's rate and channel count is held to the nearest it has (at
  // 44.1 kHz 32..240 kbps mono, 45..500 stereo; at 8 kHz 8..42 mono,
  // 12..84 stereo), and a bound on the wrong side of the nominal is dropped.
  struct Case {
    const char *what;
    int32_t rate;
    int channels;
    SettingsWord word;
    ManagedArguments library;
  };
  const EncoderSettings abr128 = abrSettings(128), abr128Bounded = abrSettings(128, 96, 160),
                        abr24Bounded = abrSettings(24, 16, 32), abr45 = abrSettings(45),
                        abr500Bounded = abrSettings(500, 500, 500), abr240 = abrSettings(240),
                        abr511 = abrSettings(511), abr511Bounded = abrSettings(511, 400, 511),
                        abr8Capped = abrSettings(8, 0, 20), abr1 = abrSettings(1, 1, 2),
                        abr128MinAbove = abrSettings(128, 200, 0),
                        abr128MaxBelow = abrSettings(128, 0, 100), abr100 = abrSettings(100),
                        abr511UpTo505 = abrSettings(511, 0, 505);
  const Case cases[] = {
      /* Taken as they are. */
      {"ABR 128", 44100, 2, packSettings(&abr128), {-1, 128000, -1}},
      {"ABR 128 in 96..160", 44100, 2, packSettings(&abr128Bounded), {160000, 128000, 96000}},
      {"ABR 24 in 16..32 at 8 kHz", 8000, 1, packSettings(&abr24Bounded), {32000, 24000, 16000}},
      {"ABR 45, the lowest stereo", 44100, 2, packSettings(&abr45), {-1, 45000, -1}},
      {"ABR 500 in 500..500, the highest stereo",
       48000,
       2,
       packSettings(&abr500Bounded),
       {500000, 500000, 500000}},
      {"ABR 240, the highest mono", 44100, 1, packSettings(&abr240), {-1, 240000, -1}},
      {"CBR 192", 48000, 2, cbrWord(192), {192000, 192000, 192000}},
      {"CBR 32 at 8 kHz", 8000, 2, cbrWord(32), {32000, 32000, 32000}},
      /* Held. */
      {"ABR 511 stereo", 44100, 2, packSettings(&abr511), {-1, 500000, -1}},
      {"ABR 511 mono", 44100, 1, packSettings(&abr511), {-1, 240000, -1}},
      {"ABR 100 at 8 kHz stereo", 8000, 2, packSettings(&abr100), {-1, 84000, -1}},
      {"ABR 1 in 1..2", 22050, 1, packSettings(&abr1), {-1, 16000, 1000}},
      {"ABR 511 in 400..511 mono: the minimum is above the held 240",
       44100,
       1,
       packSettings(&abr511Bounded),
       {511000, 240000, -1}},
      {"ABR 511 up to 505: the maximum stays above the held 500",
       44100,
       2,
       packSettings(&abr511UpTo505),
       {505000, 500000, -1}},
      {"ABR 8 up to 20 mono: the maximum is below the held 32",
       44100,
       1,
       packSettings(&abr8Capped),
       {-1, 32000, -1}},
      {"ABR 128 from 200: a minimum above the nominal",
       44100,
       2,
       packSettings(&abr128MinAbove),
       {-1, 128000, -1}},
      {"ABR 128 up to 100: a maximum below the nominal",
       44100,
       2,
       packSettings(&abr128MaxBelow),
       {-1, 128000, -1}},
      {"CBR 2", 44100, 2, cbrWord(2), {45000, 45000, 45000}},
      {"CBR 600", 44100, 2, cbrWord(600), {500000, 500000, 500000}},
      {"CBR 1000000 at 22.05 kHz mono", 22050, 1, cbrWord(1000000), {90000, 90000, 90000}},
  };
  const int frames = 44100;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.what << ", " << c.rate << " Hz, " << c.channels << " channels");
    std::vector<int16_t> samples = musicLike16(frames, c.channels, 3);
    const std::string fromModule = folder.path("module.ogg"),
                      fromLibrary = folder.path("library.ogg");
    ASSERT_EQ(0, writeFile(fromModule, samples.data(), static_cast<int32_t>(samples.size() * 2), 16,
                           c.channels, c.word, 4096, c.rate));
    std::vector<unsigned char> expected =
        encodeWithTheLibrary(samples, c.channels, c.rate, c.library, fromLibrary);
    ASSERT_FALSE(expected.empty()) << "the library refuses the table's arguments";
    EXPECT_TRUE(withoutSerialNumbers(readWholeFile(fromModule)) == withoutSerialNumbers(expected));
  }
}

TEST_F(Writer, EveryPageCarriesTheTickCountAtTheOpenAsSerialNumber) {
  std::string path = folder.path("serial.ogg");
  std::vector<int16_t> samples = musicLike16(44100, 2, 3);
  int32_t chunk = 0;
  DWORD before = GetTickCount();
  OggWriter *writer = module->openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0);
  DWORD after = GetTickCount();
  ASSERT_NE(nullptr, writer);
  EXPECT_EQ(1, ledger.live) << "one record per open writer";
  int32_t bytes = static_cast<int32_t>(samples.size() * 2);
  EXPECT_EQ(bytes, module->writeFilterOutput(writer, samples.data(), bytes));
  EXPECT_EQ(0, module->closeFilterOutput(writer));
  std::vector<OggPage> pages = readPages(readWholeFile(path));
  ASSERT_GE(pages.size(), 4u);
  uint32_t serial = pages[0].serial;
  EXPECT_LE(before, serial);
  EXPECT_GE(after, serial);
  for (const OggPage &page : pages) EXPECT_EQ(serial, page.serial);
}

/* Signal-to-noise ratio of b against a, in dB, from frame `from` on. */
double snrDb(const std::vector<float> &a, const std::vector<float> &b, size_t from) {
  double signal = 0, noise = 0;
  for (size_t i = from; i < a.size() && i < b.size(); ++i) {
    signal += double(a[i]) * a[i];
    noise += double(a[i] - b[i]) * (a[i] - b[i]);
  }
  return noise == 0 ? 1000.0 : 10 * log10(signal / noise);
}

/* ---- writing ---------------------------------------------------------- */

TEST_F(Writer, OpenThenCloseGivesACompleteEmptyStream) {
  std::string path = folder.path("empty.ogg");
  ASSERT_EQ(0, writeFile(path, nullptr, 0, 16, 2, 0));
  EXPECT_TRUE(nobodyHoldsOpen(path));
  std::vector<OggPage> pages = readPages(readWholeFile(path));
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(4, pages.back().flags & 4) << "last page not flagged as end of stream";
  DecodedFile decoded = decodeFile(path);
  EXPECT_TRUE(decoded.opened);
  EXPECT_EQ(0, decoded.frames());
}

TEST_F(Writer, CountsWithoutAWholeFrameFeedNothingAndDoNotEndTheStream) {
  // 16-bit stereo: a frame is 4 bytes.
  struct Call {
    int32_t bytes;
    int32_t returns;
    int32_t framesFed;
  };
  const Call calls[] = {
      {4099, 4099, 1024}, /* the last 3 bytes are dropped */
      {3, 3, 0},          /* no whole frame */
      {-4, -4, 0},        /* negative */
      {-1000000, -1000000, 0},
      {1, 1, 0},
      {4096, 4096, 1024}, /* audio still goes on after all of them */
      {400, 400, 100},
  };
  std::vector<int16_t> samples = musicLike16(2048, 2, 5);
  std::string path = folder.path("counts.ogg");
  int32_t chunk = 0;
  OggWriter *writer = module->openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0);
  ASSERT_NE(nullptr, writer);
  int64_t framesFed = 0;
  for (const Call &call : calls) {
    EXPECT_EQ(call.returns, module->writeFilterOutput(writer, samples.data(), call.bytes))
        << call.bytes;
    framesFed += call.framesFed;
  }
  EXPECT_EQ(0, module->closeFilterOutput(writer));
  DecodedFile decoded = decodeFile(path);
  ASSERT_TRUE(decoded.opened);
  EXPECT_EQ(framesFed, decoded.frames());
}

TEST_F(Writer, AudioAndEndsAfterTheEndOfStreamChangeNothing) {
  std::vector<int16_t> samples = musicLike16(4096, 2, 6);
  const int32_t bytes = static_cast<int32_t>(samples.size() * 2);
  std::string early = folder.path("early.ogg");
  std::string plain = folder.path("plain.ogg");
  int32_t chunk = 0;
  OggWriter *writer = module->openFilterOutput(early.c_str(), 44100, 16, 2, 0, &chunk, 0);
  ASSERT_NE(nullptr, writer);
  EXPECT_EQ(bytes, module->writeFilterOutput(writer, samples.data(), bytes));
  EXPECT_EQ(0, module->writeFilterOutput(writer, nullptr, 0));
  std::vector<unsigned char> afterEnd = readWholeFile(early);
  EXPECT_EQ(0, module->writeFilterOutput(writer, samples.data(), bytes))
      << "audio after the end is not taken";
  EXPECT_EQ(0, module->writeFilterOutput(writer, nullptr, 0));
  EXPECT_EQ(0, module->writeFilterOutput(writer, samples.data(), 3));
  EXPECT_EQ(0, module->closeFilterOutput(writer));

  std::vector<unsigned char> closed = readWholeFile(early);
  EXPECT_EQ(afterEnd, closed) << "the file changed after its end";
  std::vector<OggPage> pages = readPages(closed);
  int endPages = 0;
  for (const OggPage &page : pages) endPages += (page.flags & 4) ? 1 : 0;
  EXPECT_EQ(1, endPages);
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(4, pages.back().flags & 4);

  ASSERT_EQ(0, writeFile(plain, samples.data(), bytes, 16, 2, 0));
  DecodedFile decodedEarly = decodeFile(early), decodedPlain = decodeFile(plain);
  EXPECT_EQ(4096, decodedEarly.frames());
  EXPECT_EQ(decodedPlain.samples, decodedEarly.samples);
}

TEST_F(Writer, HowTheHostSplitsItsWritesDoesNotChangeTheFile) {
  // 60 s of stereo in one call is fed to the encoder in the same bounded
  // steps as 1024-frame calls (one unbounded step of this size overflows
  // the stack inside libvorbis), so the audio is the same to the sample.
  // (Codec noise on this signal is about 32 dB SNR.)
  const int frames = 60 * 44100;
  std::vector<int16_t> samples = musicLike16(frames, 2, 7);
  const int32_t bytes = static_cast<int32_t>(samples.size() * 2);
  std::string whole = folder.path("whole.ogg"), chunked = folder.path("chunked.ogg"),
              odd = folder.path("odd.ogg");
  ASSERT_EQ(0, writeFile(whole, samples.data(), bytes, 16, 2, 0));
  ASSERT_EQ(0, writeFile(chunked, samples.data(), bytes, 16, 2, 0, 4096));
  ASSERT_EQ(0, writeFile(odd, samples.data(), bytes, 16, 2, 0, 4 * 777));
  DecodedFile a = decodeFile(whole), b = decodeFile(chunked), c = decodeFile(odd);
  ASSERT_EQ(frames, a.frames());
  EXPECT_TRUE(a.samples == b.samples) << "one huge write and 1024-frame writes differ";
  // 777-frame calls make other steps: after the start-of-stream block the
  // audio differs by far less than the codec's own error.
  ASSERT_EQ(frames, c.frames());
  EXPECT_GT(snrDb(a.samples, c.samples, 2 * 2048), 60.0);
}

/* The serial number comes from GetTickCount: fixed, files compare whole. */
DWORD WINAPI fixedTickCount() { return 0x5EED; }

TEST_F(Writer, FloatsTheEncoderCannotTakeGiveTheFileOfTheirReplacement) {
  // One odd host float at a chosen frame gives the same file, byte for
  // byte, as that sample at 0 (NaN) or at the writer's limit (infinities,
  // 1e30), 64 times full scale; the neighbouring frames are untouched, and
  // a float just inside the limit is encoded as it is.
  ScopedImportPatch tick(module->library, "kernel32.dll", "GetTickCount",
                         reinterpret_cast<void *>(&fixedTickCount));
  ASSERT_TRUE(tick.active());
  const float limit = encoderSampleLimitAtHostScale;
  struct OddSample {
    const char *what;
    float value;
    float replacement;
  };
  const OddSample cases[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {"-NaN", -std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {"+inf", std::numeric_limits<float>::infinity(), limit},
      {"-inf", -std::numeric_limits<float>::infinity(), -limit},
      {"1e30", 1e30f, limit},
      {"-1e30", -1e30f, -limit},
  };
  const int frames = 3 * 44100, oddFrame = 50000;
  std::vector<int16_t> music = musicLike16(frames, 2, 5);
  std::vector<float> base(music.begin(), music.end());
  const int32_t bytes = static_cast<int32_t>(base.size() * sizeof(float));
  for (const OddSample &odd : cases) {
    SCOPED_TRACE(odd.what);
    std::vector<float> withOdd = base, withReplacement = base;
    withOdd[oddFrame * 2 + 1] = odd.value;
    withReplacement[oddFrame * 2 + 1] = odd.replacement;
    std::string oddPath = folder.path("odd.ogg"), replacedPath = folder.path("replaced.ogg");
    ASSERT_EQ(0, writeFile(oddPath, withOdd.data(), bytes, 32, 2, 0, 8192));
    ASSERT_EQ(0, writeFile(replacedPath, withReplacement.data(), bytes, 32, 2, 0, 8192));
    EXPECT_TRUE(readWholeFile(oddPath) == readWholeFile(replacedPath));
  }
  // Inside the limit nothing is held: a sample just under it makes
  // another file than one at the limit.
  std::vector<float> under = base, at = base;
  under[oddFrame * 2 + 1] = limit * 0.5f;
  at[oddFrame * 2 + 1] = limit;
  std::string underPath = folder.path("under.ogg"), atPath = folder.path("at.ogg");
  ASSERT_EQ(0, writeFile(underPath, under.data(), bytes, 32, 2, 0, 8192));
  ASSERT_EQ(0, writeFile(atPath, at.data(), bytes, 32, 2, 0, 8192));
  EXPECT_FALSE(readWholeFile(underPath) == readWholeFile(atPath));
}

/* The process limited to one processor for the life of the record, which
 * leaves every writer opened meanwhile without a worker; the process's own
 * mask comes back at the end. */
class OneProcessor {
 public:
  OneProcessor() {
    DWORD_PTR system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &original_, &system);
    DWORD_PTR lowest = original_ & (~original_ + 1);
    limited_ = SetProcessAffinityMask(GetCurrentProcess(), lowest) != 0;
  }
  ~OneProcessor() { SetProcessAffinityMask(GetCurrentProcess(), original_); }
  bool limited() const { return limited_ && processorsOfThisProcess() == 1; }

 private:
  DWORD_PTR original_ = 0;
  bool limited_ = false;
};

/* Threads the module started, counted on the way to the real CreateThread
 * (the writer starts its worker with no flags: it runs at once). */
struct ThreadCount {
  decltype(&CreateThread) realCreateThread = nullptr;
  LONG started = 0;
} threadCount;

HANDLE WINAPI countingCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                   LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                   LPDWORD id) {
  HANDLE thread = threadCount.realCreateThread(security, stack, start, parameter, flags, id);
  if (thread != nullptr) InterlockedIncrement(&threadCount.started);
  return thread;
}

/* A signal of the identity tables. */
struct IdentitySignal {
  const char *name;
  int channels;
  bool silences; /* the right channel silent through the middle third, both
                    through the last sixth: silent channels beside sounding
                    ones take other ways through quantization and coupling */
};

std::vector<int16_t> identitySamples(const IdentitySignal &signal, int frames) {
  const int channels = signal.channels;
  std::vector<int16_t> samples = musicLike16(frames, channels, 11);
  if (signal.silences)
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        if (i >= frames - frames / 6 || (c == 1 && i >= frames / 3 && i < 2 * frames / 3))
          samples[static_cast<size_t>(i) * channels + c] = 0;
  return samples;
}

class WriterOnEveryProcessor : public Writer {
 protected:
  void SetUp() override {
    Writer::SetUp();
    if (processorsOfThisProcess() < 2)
      GTEST_SKIP() << "one processor: the writer never starts a worker";
    threadPatch_.reset(new ScopedImportPatch(module->library, "kernel32.dll", "CreateThread",
                                             reinterpret_cast<void *>(&countingCreateThread)));
    ASSERT_TRUE(threadPatch_->active()) << "the module imports no CreateThread";
    threadCount.realCreateThread =
        reinterpret_cast<decltype(&CreateThread)>(threadPatch_->original());
  }
  void TearDown() override {
    threadPatch_.reset();
    Writer::TearDown();
  }

  /* Writes samples twice, on every processor and on one, in host writes of
   * callBytes (0: all at once), and expects the same stream (serial
   * numbers aside), and workers only on every processor. */
  void expectTheStreamOfOneProcessor(const std::vector<int16_t> &samples, int channels,
                                     SettingsWord word, int32_t rate, int32_t callBytes) {
    const int32_t bytes = static_cast<int32_t>(samples.size() * 2);
    const std::string threaded = folder.path("threaded.ogg"), single = folder.path("single.ogg");
    threadCount.started = 0;
    ASSERT_EQ(0, writeFile(threaded, samples.data(), bytes, 16, channels, word, callBytes, rate));
    // The workers must really have run, or the comparison holds trivially.
    EXPECT_GE(threadCount.started, 1) << "workers of the save on every processor";
    {
      OneProcessor oneProcessor;
      ASSERT_TRUE(oneProcessor.limited());
      threadCount.started = 0;
      ASSERT_EQ(0, writeFile(single, samples.data(), bytes, 16, channels, word, callBytes, rate));
      EXPECT_EQ(0, threadCount.started) << "workers of the save on one processor";
    }
    const std::vector<unsigned char> a = withoutSerialNumbers(readWholeFile(threaded));
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == withoutSerialNumbers(readWholeFile(single)));
  }

 private:
  std::unique_ptr<ScopedImportPatch> threadPatch_;
};

TEST_F(WriterOnEveryProcessor, EverySettingSignalAndRateGivesTheStreamOfOneProcessor) {
  // Each setting, signal and rate written twice, with the blocks spread
  // over the workers the budget gives and with one processor (none): the
  // streams are the same to the byte, their serial numbers (tick counts)
  // aside. 8 kHz takes no managed rate above about 40 kbps: its bitrates
  // are lower ones.
  EncoderSettings abr = {};
  abr.mode = Abr;
  abr.nominalBitrate = 128;
  EncoderSettings abrBounded = abr;
  abrBounded.useMinBitrate = 1;
  abrBounded.minBitrate = 96;
  abrBounded.useMaxBitrate = 1;
  abrBounded.maxBitrate = 160;
  EncoderSettings abrLow = abr;
  abrLow.nominalBitrate = 24;
  EncoderSettings abrLowBounded = abrBounded;
  abrLowBounded.nominalBitrate = 24;
  abrLowBounded.minBitrate = 16;
  abrLowBounded.maxBitrate = 32;
  struct Setting {
    const char *name;
    int rate;
    SettingsWord word;
  };
  const Setting settings[] = {
      {"VBR -2", 8000, vbrWord(0)},
      {"VBR 3", 8000, vbrWord(500)},
      {"VBR 10", 8000, vbrWord(1200)},
      {"ABR 24", 8000, packSettings(&abrLow)},
      {"ABR 24 in 16..32", 8000, packSettings(&abrLowBounded)},
      {"CBR 32", 8000, cbrWord(32)},
      {"VBR -2", 44100, vbrWord(0)},
      {"VBR 3", 44100, vbrWord(500)},
      {"VBR 10", 44100, vbrWord(1200)},
      {"ABR 128", 44100, packSettings(&abr)},
      {"ABR 128 in 96..160", 44100, packSettings(&abrBounded)},
      {"CBR 192", 44100, cbrWord(192)},
      {"VBR -2", 48000, vbrWord(0)},
      {"VBR 3", 48000, vbrWord(500)},
      {"VBR 10", 48000, vbrWord(1200)},
      {"ABR 128", 48000, packSettings(&abr)},
      {"ABR 128 in 96..160", 48000, packSettings(&abrBounded)},
      {"CBR 192", 48000, cbrWord(192)},
  };
  const IdentitySignal signals[] = {
      {"music", 1, false}, {"music", 2, false}, {"music with silences", 2, true}};
  for (const IdentitySignal &signal : signals) {
    const std::vector<int16_t> samples = identitySamples(signal, 2 * 44100);
    for (const Setting &setting : settings) {
      SCOPED_TRACE(testing::Message() << setting.name << ", " << signal.name << ", "
                                      << signal.channels << " channels, " << setting.rate << " Hz");
      expectTheStreamOfOneProcessor(samples, signal.channels, setting.word, setting.rate, 4096);
    }
  }
}

TEST_F(WriterOnEveryProcessor, EveryWritePatternGivesTheStreamOfOneProcessor) {
  // Host writes of one frame, of odd frame counts, of 4 KiB and 64 KiB,
  // and of the whole file at once, under each bitrate mode.
  EncoderSettings abr = {};
  abr.mode = Abr;
  abr.nominalBitrate = 128;
  struct Setting {
    const char *name;
    int channels;
    SettingsWord word;
  };
  const Setting settings[] = {
      {"VBR 3 stereo", 2, vbrWord(500)},
      {"VBR 3 mono", 1, vbrWord(500)},
      {"ABR 128 stereo", 2, packSettings(&abr)},
      {"CBR 192 stereo", 2, cbrWord(192)},
  };
  for (const Setting &setting : settings) {
    const IdentitySignal signal = {"music with silences", setting.channels, setting.channels == 2};
    const std::vector<int16_t> samples = identitySamples(signal, 3 * 44100);
    const int32_t frame = 2 * setting.channels;
    for (int32_t callBytes : {frame, 7 * frame, 1001 * frame, 4096, 65536, 0}) {
      SCOPED_TRACE(testing::Message() << setting.name << ", writes of " << callBytes << " bytes");
      expectTheStreamOfOneProcessor(samples, setting.channels, setting.word, 44100, callBytes);
    }
  }
}

/* The priorities the module gave the threads it started. */
struct PriorityLog {
  decltype(&SetThreadPriority) realSetThreadPriority = nullptr;
  std::vector<int> given;
} priorityLog;

BOOL WINAPI loggingSetThreadPriority(HANDLE thread, int priority) {
  priorityLog.given.push_back(priority);
  return priorityLog.realSetThreadPriority(thread, priority);
}

TEST_F(WriterOnEveryProcessor, WorkersRunAtThePriorityOfTheThreadThatOpenedTheSave) {
  // The writes come at another priority than the open: the workers, started
  // at the first write, take the open's.
  ScopedImportPatch priorityPatch(module->library, "kernel32.dll", "SetThreadPriority",
                                  reinterpret_cast<void *>(&loggingSetThreadPriority));
  ASSERT_TRUE(priorityPatch.active()) << "the module imports no SetThreadPriority";
  priorityLog.realSetThreadPriority =
      reinterpret_cast<decltype(&SetThreadPriority)>(priorityPatch.original());
  const std::vector<int16_t> samples = musicLike16(44100, 2, 12);
  const int32_t bytes = static_cast<int32_t>(samples.size() * 2);
  HANDLE self = GetCurrentThread();
  const int before = GetThreadPriority(self);
  struct Case {
    int atOpen, atWrite;
  };
  const Case cases[] = {{THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL},
                        {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_LOWEST}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "opened at " << c.atOpen << ", written at " << c.atWrite);
    priorityLog.given.clear();
    threadCount.started = 0;
    ASSERT_TRUE(SetThreadPriority(self, c.atOpen));
    int32_t chunk = 0;
    OggWriter *writer =
        module->openFilterOutput(folder.path("priority.ogg").c_str(), 44100, 16, 2, 0, &chunk, 0);
    ASSERT_TRUE(SetThreadPriority(self, c.atWrite));
    ASSERT_NE(nullptr, writer);
    EXPECT_EQ(bytes, module->writeFilterOutput(writer, samples.data(), bytes));
    EXPECT_EQ(0, module->closeFilterOutput(writer));
    EXPECT_GE(threadCount.started, 1);
    EXPECT_EQ(static_cast<size_t>(threadCount.started), priorityLog.given.size());
    for (int given : priorityLog.given) EXPECT_EQ(c.atOpen, given);
  }
  SetThreadPriority(self, before);
}

/* Encodes with the same library as the module at its default quality, but
 * hands the encoder all frames in one analysis step, as a writer without
 * bounded steps would. Runs on a thread with a large stack: the step's
 * start-of-stream extrapolation takes stack in proportion to its size. */
struct OneStepEncode {
  const std::vector<int16_t> *samples;
  int channels;
  std::string path;
  bool ok;
};

DWORD WINAPI encodeInOneStep(void *parameter) {
  OneStepEncode *job = static_cast<OneStepEncode *>(parameter);
  job->ok = false;
  const int frames = static_cast<int>(job->samples->size()) / job->channels;
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, job->channels, 44100, 0.3f) != 0) return 0;
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 1);
  ogg_packet headers[3];
  vorbis_analysis_headerout(&dsp, &comment, &headers[0], &headers[1], &headers[2]);
  for (ogg_packet &header : headers) ogg_stream_packetin(&stream, &header);
  FILE *out = fopen(job->path.c_str(), "wb");
  if (out == nullptr) return 0;
  ogg_page page;
  while (ogg_stream_flush(&stream, &page)) {
    fwrite(page.header, 1, page.header_len, out);
    fwrite(page.body, 1, page.body_len, out);
  }
  float **buffer = vorbis_analysis_buffer(&dsp, frames);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < job->channels; ++c)
      buffer[c][i] = (*job->samples)[i * job->channels + c] / 32768.0f;
  vorbis_analysis_wrote(&dsp, frames);
  vorbis_analysis_wrote(&dsp, 0);
  ogg_packet packet;
  while (vorbis_analysis_blockout(&dsp, &block) == 1) {
    vorbis_analysis(&block, nullptr);
    vorbis_bitrate_addblock(&block);
    while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
      ogg_stream_packetin(&stream, &packet);
      while (ogg_stream_pageout(&stream, &page)) {
        fwrite(page.header, 1, page.header_len, out);
        fwrite(page.body, 1, page.body_len, out);
      }
    }
  }
  job->ok = fclose(out) == 0;
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return 0;
}

TEST_F(Writer, BoundedStepsSoundLikeOneUnboundedStepWithinCodecNoise) {
  // What the host hears must not change with the step size: against one
  // 10-second step, only the first block may differ (the extrapolation at
  // the start of the stream looks at what has been written so far).
  const int frames = 10 * 44100;
  std::vector<int16_t> samples = musicLike16(frames, 2, 8);
  std::string bounded = folder.path("bounded.ogg");
  ASSERT_EQ(0,
            writeFile(bounded, samples.data(), static_cast<int32_t>(samples.size() * 2), 16, 2, 0));
  OneStepEncode job = {&samples, 2, folder.path("one-step.ogg"), false};
  HANDLE thread = CreateThread(nullptr, 64 << 20, encodeInOneStep, &job,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(nullptr, thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  ASSERT_TRUE(job.ok);

  DecodedFile a = decodeFile(bounded), b = decodeFile(job.path);
  ASSERT_EQ(frames, a.frames());
  ASSERT_EQ(frames, b.frames());
  std::vector<float> input(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) input[i] = samples[i] / 32768.0f;
  const size_t firstBlock = 2 * 2048; /* both channels */
  double codecNoise = snrDb(input, a.samples, 0);
  double betweenSteps = snrDb(b.samples, a.samples, firstBlock);
  double betweenStepsAtStart = snrDb(b.samples, a.samples, 0);
  RecordProperty("codec_snr_db", std::to_string(codecNoise));
  RecordProperty("step_snr_db_after_first_block", std::to_string(betweenSteps));
  RecordProperty("step_snr_db_whole", std::to_string(betweenStepsAtStart));
  // The two files may differ by far less than the codec's own error.
  EXPECT_GT(betweenSteps, codecNoise + 20.0);
}

uint32_t currentMxcsr() {
  uint32_t value;
  __asm__ volatile("stmxcsr %0" : "=m"(value));
  return value;
}

void setMxcsr(uint32_t value) { __asm__ volatile("ldmxcsr %0" : : "m"(value)); }

TEST_F(Writer, TheHostsFloatingPointStateNeitherChangesNorChangesTheFile) {
  // Round toward zero with flush-to-zero, and round to nearest: the writer
  // hands each back unchanged (no sticky flag raised either) and encodes
  // the same audio under both.
  std::vector<int16_t> samples = musicLike16(2 * 44100, 2, 4);
  const int32_t bytes = static_cast<int32_t>(samples.size() * 2);
  const uint32_t hostStates[] = {0x1F80u, 0xFF80u};
  std::vector<DecodedFile> decoded;
  for (uint32_t hostState : hostStates) {
    SCOPED_TRACE(testing::Message() << "MXCSR 0x" << std::hex << hostState);
    std::string path = folder.path("state.ogg");
    const uint32_t normal = currentMxcsr();
    int32_t chunk = 0;
    setMxcsr(hostState);
    OggWriter *writer = module->openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0);
    uint32_t afterOpen = currentMxcsr();
    int32_t written = module->writeFilterOutput(writer, samples.data(), bytes);
    uint32_t afterWrite = currentMxcsr();
    int32_t closed = module->closeFilterOutput(writer);
    uint32_t afterClose = currentMxcsr();
    setMxcsr(normal);
    ASSERT_NE(nullptr, writer);
    EXPECT_EQ(bytes, written);
    EXPECT_EQ(0, closed);
    EXPECT_EQ(hostState, afterOpen);
    EXPECT_EQ(hostState, afterWrite);
    EXPECT_EQ(hostState, afterClose);
    decoded.push_back(decodeFile(path));
  }
  EXPECT_EQ(2 * 44100, decoded[0].frames());
  EXPECT_TRUE(decoded[0].samples == decoded[1].samples);
}

/* ---- write failures --------------------------------------------------- */

/* WriteFile as the module sees it, failing one chosen call. */
struct WriteFault {
  int calls = 0;             /* WriteFile calls so far */
  int failAt = 0;            /* the call that fails (1-based); 0: none */
  bool shortWrite = false;   /* report success with one byte missing, instead of an error */
  int hostCall = -1;         /* which WriteFilterOutput call is running; -1: none */
  int failedInHostCall = -2; /* hostCall when the failure happened */
  void *original = nullptr;
};
WriteFault fault;

BOOL WINAPI faultyWriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written,
                            LPOVERLAPPED overlapped) {
  auto real = reinterpret_cast<decltype(&WriteFile)>(fault.original);
  int call = ++fault.calls;
  if (call != fault.failAt) return real(file, bytes, count, written, overlapped);
  fault.failedInHostCall = fault.hostCall;
  if (fault.shortWrite && count > 0) return real(file, bytes, count - 1, written, overlapped);
  if (written) *written = 0;
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

class WriterWriteFailure : public Writer {
 protected:
  void SetUp() override {
    Writer::SetUp();
    fault = WriteFault();
    patch_.reset(new ScopedImportPatch(module->library, "kernel32.dll", "WriteFile",
                                       reinterpret_cast<void *>(&faultyWriteFile)));
    ASSERT_TRUE(patch_->active()) << "the module does not import WriteFile";
    fault.original = patch_->original();
  }
  void TearDown() override {
    patch_.reset();
    Writer::TearDown();
  }

  /* The audio of every run: 200 host calls of 1024 stereo frames. */
  std::vector<int16_t> samples = musicLike16(200 * 1024, 2, 9);
  static constexpr int32_t callBytes = 4096;
  static constexpr int hostCalls = 200;

  std::unique_ptr<ScopedImportPatch> patch_;
};

TEST_F(WriterWriteFailure, APageOfTheHeadersThatFailsFailsTheOpenAndLeavesNoFile) {
  std::string path = folder.path("headers.ogg");
  int32_t chunk = 0;
  OggWriter *writer = module->openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0);
  ASSERT_NE(nullptr, writer);
  const int headerCalls = fault.calls;
  EXPECT_EQ(0, module->closeFilterOutput(writer));
  ASSERT_GE(headerCalls, 4) << "two header pages at least, each written as header and body";

  for (bool shortWrite : {false, true}) {
    for (int failAt = 1; failAt <= headerCalls; ++failAt) {
      SCOPED_TRACE(testing::Message()
                   << (shortWrite ? "short write" : "error") << " at WriteFile call " << failAt);
      fault = WriteFault{0, failAt, shortWrite, -1, -2, fault.original};
      chunk = -7;
      EXPECT_EQ(nullptr, module->openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0));
      EXPECT_EQ(-7, chunk);
      EXPECT_FALSE(fileExists(path)) << "the half-written file was left behind";
      EXPECT_EQ(0, ledger.live) << "the failed open kept its record";
    }
  }
}

TEST_F(WriterWriteFailure, FromTheFirstAudioPageThatFailsEveryWriteAndTheCloseReportIt) {
  std::string path = folder.path("audio.ogg");
  // A clean run first, to know the WriteFile calls of the headers and in all.
  int32_t chunk = 0;
  OggWriter *writer = module->openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0);
  ASSERT_NE(nullptr, writer);
  const int headerCalls = fault.calls;
  for (int i = 0; i < hostCalls; ++i)
    ASSERT_EQ(callBytes, module->writeFilterOutput(writer, &samples[i * callBytes / 2], callBytes));
  const int callsBeforeClose = fault.calls;
  ASSERT_EQ(0, module->closeFilterOutput(writer));
  const int allCalls = fault.calls;
  ASSERT_GT(callsBeforeClose, headerCalls + 4) << "too few audio pages to test";

  const int failPoints[] = {
      headerCalls + 1,  headerCalls + 2,      (headerCalls + callsBeforeClose) / 2 + 1,
      callsBeforeClose, callsBeforeClose + 1, allCalls};
  for (bool shortWrite : {false, true}) {
    for (int failAt : failPoints) {
      SCOPED_TRACE(testing::Message() << (shortWrite ? "short write" : "error")
                                      << " at WriteFile call " << failAt << " of " << allCalls);
      fault = WriteFault{0, failAt, shortWrite, -1, -2, fault.original};
      writer = module->openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0);
      ASSERT_NE(nullptr, writer);
      std::vector<int32_t> results;
      for (int i = 0; i < hostCalls; ++i) {
        fault.hostCall = i;
        results.push_back(
            module->writeFilterOutput(writer, &samples[i * callBytes / 2], callBytes));
      }
      fault.hostCall = hostCalls; /* within the close */
      EXPECT_NE(0, module->closeFilterOutput(writer)) << "the close hid a failed page";
      ASSERT_NE(-2, fault.failedInHostCall) << "the chosen WriteFile call never came";
      for (int i = 0; i < hostCalls; ++i) {
        int32_t expected = i < fault.failedInHostCall ? callBytes : 0;
        EXPECT_EQ(expected, results[i])
            << "host call " << i << ", the page failed in call " << fault.failedInHostCall;
      }
      EXPECT_TRUE(nobodyHoldsOpen(path)) << "the close left the file open";
      EXPECT_EQ(0, ledger.live) << "the close kept its record";
    }
  }
}

} // namespace
