/*
 * FilterUnderstandsFormat through the built module, and the information
 * calls on readers that the module itself opened. Every test works on
 * private copies of the fixtures: test programs run side by side, and the
 * reader opens files exclusively.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixture_files.h"
#include "test_files.h"

namespace {

TEST(FilterUnderstandsFormat, RefusesNullAndEmptyPaths) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  EXPECT_EQ(0, module->filterUnderstandsFormat(nullptr));
  EXPECT_EQ(0, module->filterUnderstandsFormat(""));
}

TEST(FilterUnderstandsFormat, AcceptsExactlyTheFilesTheReaderOpensAndLeavesThemClosed) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  struct Case {
    const char *name;
    int32_t expected;
  };
  const Case cases[] = {
      {"short.ogg", 1},
      {"frames441002.ogg", 1},
      {"chained.ogg", 1},
      {"ffmpeg_libvorbis.ogg", 1},
      {"ffmpeg_vorbis.ogg", 1},
      {"nominal_2147483647.ogg", 1}, /* the bitrate plays no part */
      {"vendor_long.ogg", 1},
      {"not_ogg.wav", 0},
      {"empty.bin", 0},
      {"three_bytes.bin", 0},
      {"capture_only.bin", 0},
      {"capture_then_junk.bin", 0},
      {"opus.opus", 1},
      {"opusenc.opus", 1},
      {"flac.oga", 1}, /* no length in its header */
      {"flac24.oga", 1},
      {"speex.spx", 0}, /* Ogg, but Speex */
      {"damaged_opus_head.ogg", 0},
      {"damaged_opus_channels.ogg", 0},
      {"damaged_flac_streaminfo.ogg", 0},
      {"damaged_flac_truncated.ogg", 0},
      {"damaged_first_crc.ogg", 0},
      {"damaged_magic.ogg", 0},
      {"damaged_comment_type.ogg", 0},
      {"damaged_setup.ogg", 0},
      {"damaged_truncated.ogg", 0},
      /* Bytes in front of the first page: the reader's open takes a page
       * that begins below 1 MiB, whatever lies before it and whatever its
       * codec. */
      {"junk_1.ogg", 1},
      {"junk_4096.ogg", 1},
      {"junk_65534.ogg", 1},
      {"junk_65535.ogg", 1},
      {"junk_65536.ogg", 1},
      {"junk_65537.ogg", 1},
      {"junk_100000.ogg", 1},
      {"junk_1048575.ogg", 1},
      {"junk_1048576.ogg", 0},
      {"junk_1048577.ogg", 0},
      {"opus_front_65530.opus", 1}, /* its first page ends past 64 KiB */
      {"opus_front_70000.opus", 1},
      {"opus_front_1048575.opus", 1},
      {"opus_front_1048576.opus", 0},
      {"flac_front_65530.oga", 1},
      {"flac_front_70000.oga", 1},
      {"flac_id3v2_70000.oga", 1},
      {"flac_front_1048575.oga", 1},
      {"flac_front_1048576.oga", 0},
      {"id3v2_front.ogg", 1},
      {"id3v2_footer_front.ogg", 1},
      {"id3v2_size_overstated.ogg", 1},
      {"id3v2_past_search.ogg", 1},
      {"false_capture_front.ogg", 1},
      {"false_capture_page_past_search.ogg", 1},
      {"riff_carrying_ogg.wav", 1},
      /* Other formats. */
      {"random.bin", 0},
      {"mp3_like.mp3", 0},
      {"native.flac", 0},
  };
  ScratchFolder scratch;
  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channels = 0;
  for (const Case &c : cases) {
    std::string path = scratchCopy(scratch, c.name);
    ASSERT_FALSE(path.empty()) << c.name;
    EXPECT_EQ(c.expected, module->filterUnderstandsFormat(path.c_str())) << c.name;
    EXPECT_TRUE(nothingHoldsFile(path)) << c.name << " was left open";
    OggReader *reader = module->openFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
    EXPECT_EQ(c.expected == 1, reader != nullptr) << "the reader disagrees on " << c.name;
    if (reader != nullptr) module->closeFilterInput(reader);
  }
  EXPECT_EQ(0, module->filterUnderstandsFormat(scratch.path("no_such_file.ogg").c_str()));
  EXPECT_EQ(0, module->filterUnderstandsFormat(scratch.root().c_str())) << "a folder";
}

// Windows compares both sides of a sharing conflict: the holder's share mode must allow the
// probe's access, and the probe's share mode must allow the holder's. The third case turns on the
// second half. Its holder lets others read, yet 0 is expected because somebody is writing, so a
// probe that shared the file for writing would fail here.
TEST(FilterUnderstandsFormat, AnswersByHowOthersHoldTheFile) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  struct Case {
    const char *holder;
    DWORD access;
    DWORD share;
    int32_t expected;
  };
  const Case cases[] = {
      {"held exclusively", GENERIC_READ, 0, 0},
      {"held for reading, shared for reading", GENERIC_READ, FILE_SHARE_READ, 1},
      {"held for writing, shared for reading", GENERIC_WRITE, FILE_SHARE_READ, 0},
  };
  ScratchFolder scratch;
  std::string path = scratchCopy(scratch, "short.ogg");
  for (const Case &c : cases) {
    HANDLE held = CreateFileA(path.c_str(), c.access, c.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held) << c.holder;
    EXPECT_EQ(c.expected, module->filterUnderstandsFormat(path.c_str())) << c.holder;
    // The cases share one path, so this handle must be gone before the next holder opens it.
    CloseHandle(held);
    // The same file is accepted once the holder has let go, which shows that a refusal came from
    // the holder and that the probe before it left nothing locked.
    EXPECT_EQ(1, module->filterUnderstandsFormat(path.c_str())) << "after " << c.holder;
  }
}

/* What OpenFilterInput hands back, closed again at the end of the scope. */
struct OpenedReader {
  // Held by reference, so the LoadedModule must outlive this object. The tests declare the module
  // first, and locals are destroyed in reverse order, so the destructor still has a module to
  // call.
  const FilterModule &module;
  // Stays null when the open fails, and the destructor then closes nothing. The object owns the
  // handle: a copy of it would close the same reader twice.
  OggReader *handle = nullptr;
  int32_t rate = 0;
  uint16_t bits = 0;
  uint16_t channels = 0;
  int32_t chunk = 0;
  OpenedReader(const FilterModule &m, const std::string &path) : module(m) {
    handle = module.openFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
  }
  ~OpenedReader() {
    if (handle != nullptr) module.closeFilterInput(handle);
  }
};

/* Everything ReadFilterInput delivers, in requests of the chunk size. */
std::vector<char> deliveredStream(const FilterModule &module, OggReader *reader) {
  std::vector<char> stream;
  std::vector<char> buffer(readerChunkBytes);
  for (;;) {
    int32_t got = module.readFilterInput(reader, buffer.data(), readerChunkBytes);
    // A result of zero or less adds nothing, so the stream holds just the bytes that were really
    // delivered.
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + (got > 0 ? got : 0));
    // A count below the request ends the stream, a failed read included. A stream whose length is
    // an exact multiple of the chunk size takes one more read, which delivers nothing.
    if (got < readerChunkBytes) return stream;
  }
}

TEST(FilterUnderstandsFormat, AnswersAsTheReadersOpenOnEveryFixture) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  ScratchFolder scratch;
  std::vector<std::string> names = fixtureNames();
  // fixtureNames returns an empty list when the folder cannot be searched. Without this check the
  // loop would run zero times and the test would pass having compared nothing.
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) {
    std::string path = scratchCopy(scratch, name);
    ASSERT_FALSE(path.empty()) << name;
    // The probe must run before the reader is constructed. An open reader holds the file
    // exclusively, and the probe would answer 0 for a good file.
    int32_t understood = module->filterUnderstandsFormat(path.c_str());
    OpenedReader reader(*module, path);
    EXPECT_EQ(reader.handle != nullptr, understood == 1) << name;
  }
}

TEST(InformationCalls, BytesInFrontOfTheFirstPageChangeNothingTheReaderDelivers) {
  // Each NAME.front fixture is a plain file (NAME.plain, else short.ogg)
  // behind that many bytes (junk, an ID3v2 tag, a false capture pattern),
  // of each codec. It opens exactly when its first page begins within the
  // first MiB, where the reader's open looks, and then gives the same
  // audio and size as the plain file (and for short.ogg the same
  // description; Opus and FLAC's average bitrate counts the bytes in front).
  const long firstPageSearchBytes = 1 << 20;
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  ScratchFolder scratch;
  for (const std::string &name : fixtureNames()) {
    std::string front = fixtureText(name, "front");
    if (front.empty()) continue;
    std::string plainName = fixtureText(name, "plain");
    OpenedReader plain(*module, scratchCopy(scratch, plainName.empty() ? "short.ogg" : plainName));
    ASSERT_NE(nullptr, plain.handle) << plainName;
    OpenedReader reader(*module, scratchCopy(scratch, name));
    ASSERT_EQ(atol(front.c_str()) < firstPageSearchBytes, reader.handle != nullptr) << name;
    if (reader.handle == nullptr) continue;
    EXPECT_EQ(plain.rate, reader.rate) << name;
    EXPECT_EQ(plain.channels, reader.channels) << name;
    EXPECT_EQ(module->filterGetFileSize(plain.handle), module->filterGetFileSize(reader.handle))
        << name;
    if (plainName.empty()) {
      char text[2048];
      module->filterOptionsString(reader.handle, text);
      EXPECT_EQ(fixtureText(name, "description"), std::string(text)) << name;
    }
    const std::vector<char> plainStream = deliveredStream(*module, plain.handle);
    ASSERT_FALSE(plainStream.empty()) << name;
    EXPECT_TRUE(plainStream == deliveredStream(*module, reader.handle)) << name;
  }
}

TEST(FilterUnderstandsFormat, RefusesAFileThatAnOpenReaderHolds) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  ScratchFolder scratch;
  std::string path = scratchCopy(scratch, "short.ogg");
  {
    // The inner block sets the reader's lifetime: the probe inside it meets a held file, and the
    // destructor closes the reader at the closing brace, before the last probe.
    OpenedReader reader(*module, path);
    ASSERT_NE(nullptr, reader.handle);
    EXPECT_EQ(0, module->filterUnderstandsFormat(path.c_str()));
  }
  EXPECT_EQ(1, module->filterUnderstandsFormat(path.c_str()));
}

TEST(FilterUnderstandsFormat, LeavesNoFileOrStreamOpenAfterThousandsOfProbes) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  /* One file per way out of the probe: accepted, refused by the library,
   * refused by the first four bytes. More probes of each than the C
   * runtime has stream slots (512), so a stream left open shows too. */
  struct Case {
    const char *name;
    int32_t expected;
  };
  const Case cases[] = {{"short.ogg", 1},  {"opus.opus", 1},
                        {"flac.oga", 1},   {"damaged_setup.ogg", 0},
                        {"speex.spx", 0},  {"damaged_opus_channels.ogg", 0},
                        {"not_ogg.wav", 0}};
  enum { batches = 5, probesPerBatch = 200 };
  ScratchFolder scratch;
  for (const Case &c : cases) {
    std::string path = scratchCopy(scratch, c.name);
    for (int batch = 0; batch < batches; ++batch) {
      int wrong = 0;
      for (int i = 0; i < probesPerBatch; ++i)
        if (module->filterUnderstandsFormat(path.c_str()) != c.expected) ++wrong;
      ASSERT_EQ(0, wrong) << c.name << " batch " << batch;
      ASSERT_TRUE(nothingHoldsFile(path)) << c.name << " held after batch " << batch;
    }
  }
}

/* A copy of a fixture grown past 2 GiB with a sparse tail of zeros. */
bool makeLargeCopy(const std::string &from, const std::string &to) {
  if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) return false;
  HANDLE file = CreateFileA(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER length;
  // This is 2,147,549,184 bytes, 65,536 more than 2^31, so the length does not fit a signed 32-bit
  // integer.
  length.QuadPart = 0x80000000LL + 65536;
  // SetEndOfFile puts the end of the file where the file pointer stands, so the pointer has to be
  // moved first. If the move fails, the file keeps its length and the function returns false.
  bool grown = SetFilePointerEx(file, length, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  // Closed before returning on success and failure alike: this handle shares nothing, and the
  // probe and the reader would be refused while it was open.
  CloseHandle(file);
  return grown;
}

TEST(FilterUnderstandsFormat, AnswersFilesOf2GiBAndMoreAsTheReaderOpensThem) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  ScratchFolder scratch;
  struct Case {
    const char *name;
    int32_t expected;
  };
  const Case cases[] = {{"short.ogg", 1},
                        {"opus.opus", 1},
                        {"flac24.oga", 1},
                        {"speex.spx", 0},
                        {"damaged_setup.ogg", 0}};
  for (const Case &c : cases) {
    std::string path = scratch.path(std::string("large_") + c.name);
    ASSERT_TRUE(makeLargeCopy(fixturePath(c.name), path)) << c.name;
    EXPECT_EQ(c.expected, module->filterUnderstandsFormat(path.c_str())) << c.name;
    EXPECT_TRUE(nothingHoldsFile(path)) << c.name;
    OpenedReader reader(*module, path);
    EXPECT_EQ(c.expected == 1, reader.handle != nullptr) << "the reader disagrees on " << c.name;
    if (reader.handle == nullptr) continue;
    char text[2048];
    module->filterOptionsString(reader.handle, text);
    std::string description(text);
    if (std::string(c.name).find(".ogg") != std::string::npos) {
      EXPECT_EQ(0, module->filterGetFileSize(reader.handle))
          << "a Vorbis stream's length is unknown";
      EXPECT_EQ(fixtureText(c.name, "description"), description);
      continue;
    }
    /* Opus and FLAC are read with 64-bit positions: the length is known,
     * and the bitrate is that of the larger file. */
    EXPECT_EQ(expectedSize(c.name), module->filterGetFileSize(reader.handle)) << c.name;
    std::string expected = fixtureText(c.name, "description");
    EXPECT_EQ(expected.substr(0, expected.find('\n')),
              description.substr(0, description.find('\n')));
    EXPECT_EQ(expected.substr(expected.rfind('\n')), description.substr(description.rfind('\n')));
  }
}

TEST(InformationCalls, AnswerForReadersThatTheModuleOpened) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  ScratchFolder scratch;
  for (const char *name :
       {"frames441000.ogg", "frames441002.ogg", "chained.ogg", "huge_granule.ogg",
        "vendor_long.ogg", "ffmpeg_libvorbis.ogg", "nominal_2147483647.ogg", "opus.opus",
        "opusenc.opus", "flac.oga", "flac24.oga"}) {
    OpenedReader reader(*module, scratchCopy(scratch, name));
    ASSERT_NE(nullptr, reader.handle) << name;
    long long size = expectedSize(name);
    if (size >= 0) {
      EXPECT_EQ(size, module->filterGetFileSize(reader.handle)) << name;
    }
    char text[4096];
    memset(text, 0x5A, sizeof text);
    EXPECT_EQ(0, module->filterOptionsString(reader.handle, text));
    EXPECT_EQ(fixtureText(name, "description"), std::string(text)) << name;
    EXPECT_EQ(0x5A, text[1024]) << name;
  }
}

TEST(InformationCalls, SizeMatchesWhatTheReaderDelivers) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  ScratchFolder scratch;
  for (const char *name :
       {"frames441000.ogg", "short.ogg", "opusenc.opus", "flac.oga", "flac24.oga"}) {
    OpenedReader reader(*module, scratchCopy(scratch, name));
    ASSERT_NE(nullptr, reader.handle) << name;
    int32_t announced = module->filterGetFileSize(reader.handle);
    std::vector<char> buffer(readerChunkBytes);
    long long delivered = 0;
    for (;;) {
      int32_t got = module->readFilterInput(reader.handle, buffer.data(), readerChunkBytes);
      delivered += got;
      if (got < readerChunkBytes) break;
    }
    EXPECT_EQ(delivered, announced) << name;
    EXPECT_EQ(announced, module->filterGetFileSize(reader.handle)) << name << " after the end";
  }
}

} // namespace
