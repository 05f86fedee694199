/*
 * The host's WAV reader and writer on crafted files: where a data chunk
 * ends when its size is doubtful (0, 0xFFFFFFFF, wrapped past 4 GiB, more
 * than the file holds), RF64 files, broken headers, the header the writer
 * gives short and long audio, and its writer thread's blocks (order, and a
 * write that fails there). Files of 4 GiB and more are virtual:
 * a header, a few bytes at chosen places, and zeros in between. Built for
 * Windows (run under Wine) and natively; the checks against ffmpeg run
 * natively only.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <string>
#include <utility>
#include <vector>

#include "wav_reader.h"
#include "wav_writer.h"

namespace {

// Files are built in memory as byte vectors, so a case can state sizes and leave out parts that a
// real writer would not.
typedef std::vector<unsigned char> Bytes;

// 4294967296, one more than a 32-bit chunk size can state. It is a signed 64-bit value, so
// products such as 5 * fourGiB do not overflow.
const int64_t fourGiB = int64_t(1) << 32;

// Appends the value lowest byte first, as RIFF stores numbers, whatever the byte order of the
// host: 44100 (0xAC44) becomes 44 AC 00 00.
void put32(Bytes *out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The low half goes first, which keeps the whole eight bytes little-endian.
void put64(Bytes *out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value));
  put32(out, static_cast<uint32_t>(value >> 32));
}

// The stated size is written as given and is not compared with the body, so a case can claim more
// or less than it holds. No pad byte follows an odd body; a caller that needs one must add it. The
// id must have at least four characters.
void putChunk(Bytes *out, const char *id, uint32_t statedSize, const Bytes &body) {
  out->insert(out->end(), id, id + 4);
  put32(out, statedSize);
  out->insert(out->end(), body.begin(), body.end());
}

/* fmt body: PCM, 16-bit, stereo, 44.1 kHz (4-byte frames) unless told. */
Bytes pcmFormat(uint16_t channels = 2, uint16_t bits = 16, uint16_t blockAlign = 4) {
  // The leading 1 is the format tag for PCM. Channels and bits are stored through their low byte
  // with a zero above it, so both must stay below 256. The body comes to 16 bytes: 2 + 2 + 4 + 4 +
  // 2 + 2.
  Bytes fmt = {1, 0, static_cast<unsigned char>(channels), 0};
  put32(&fmt, 44100);
  // Bytes per second: 44100 * 4 = 176400 for the default frame. A blockAlign of 0 makes this 0 as
  // well.
  put32(&fmt, 44100u * blockAlign);
  fmt.push_back(static_cast<unsigned char>(blockAlign));
  fmt.push_back(static_cast<unsigned char>(blockAlign >> 8));
  fmt.push_back(static_cast<unsigned char>(bits));
  fmt.push_back(0);
  return fmt;
}

// Gives 12 bytes: the id, the size and the form type. Offsets in the tests build on that: fmt
// starts at byte 12, the chunk after it at 36, and the samples of a small file at 44.
Bytes riffStart(const char *id = "RIFF") {
  Bytes out(id, id + 4);
  put32(&out, 0xFFFFFFFFu); /* readers do not trust it, and neither does this one */
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  return out;
}

// A well-formed chunk of 20 bytes, 8 of header and 12 of body. It is put before or after the audio
// to show that the reader can tell a chunk from samples.
Bytes listChunk() {
  Bytes out;
  putChunk(&out, "LIST", 12, Bytes{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 0, 0, 0, 0});
  return out;
}

// The body is the RIFF size (left 0), the data size, the sample count and an empty table's length:
// 8 + 8 + 8 + 4 = 28 bytes, 36 with the chunk header. The count divides by 4 because the default
// frame has 4 bytes.
Bytes ds64Chunk(uint64_t dataBytes) {
  Bytes body;
  put64(&body, 0);
  put64(&body, dataBytes);
  put64(&body, dataBytes / 4);
  put32(&body, 0);
  Bytes out;
  putChunk(&out, "ds64", static_cast<uint32_t>(body.size()), body);
  return out;
}

/* Chunks of a few bytes each, one after the other. */
Bytes chunksAfter(const std::vector<const char *> &ids) {
  Bytes out;
  for (const char *id : ids) putChunk(&out, id, 5, Bytes{'t', 'e', 'x', 't', 0, 0}); /* pad byte */
  return out;
}

/* A file of size bytes that holds head at its start, the pieces at their
 * offsets and zeros everywhere else. */
struct VirtualFile {
  Bytes head;
  int64_t size = 0;
  // Offsets count from the start of the file. Pieces are laid over the head in order, so where two
  // overlap the later one wins.
  std::vector<std::pair<int64_t, Bytes>> pieces;
  // Shared by readVirtual and seekVirtual, like the position of a real file handle. A fresh
  // VirtualFile starts at 0, which is where openWavSource first reads.
  int64_t position = 0;
};

// Serves a read without ever holding the file: it fills the buffer with zeros, then lays over it
// whatever parts of the head and pieces fall inside the window. With size 444, position 440 and
// count 16 it returns 4.
int64_t readVirtual(void *context, void *buffer, size_t count) {
  VirtualFile *file = static_cast<VirtualFile *>(context);
  int64_t left = file->size - file->position;
  int64_t bytes = static_cast<int64_t>(count) < left ? static_cast<int64_t>(count) : left;
  // A seek may have gone past the end, which makes the rest negative; that reads as end of file,
  // not as a huge size_t in the memset.
  if (bytes < 0) bytes = 0;
  unsigned char *out = static_cast<unsigned char *>(buffer);
  memset(out, 0, static_cast<size_t>(bytes));
  auto copy = [&](int64_t offset, const Bytes &piece) {
    for (size_t i = 0; i < piece.size(); ++i) {
      // Turns a file offset into a buffer index. Bytes before or after the window are dropped one
      // by one, so a piece may straddle the border of two reads.
      int64_t at = offset + static_cast<int64_t>(i) - file->position;
      if (at >= 0 && at < bytes) out[at] = piece[i];
    }
  };
  copy(0, file->head);
  for (const auto &piece : file->pieces) copy(piece.first, piece.second);
  // Must come after the copies, since the lambda works out its indexes from the position at which
  // this read began.
  file->position += bytes;
  return bytes;
}

// An offset past the end is accepted, as with a real file; the next read then returns 0. Only a
// negative offset is reported as a failure.
bool seekVirtual(void *context, int64_t offset) {
  static_cast<VirtualFile *>(context)->position = offset;
  return offset >= 0;
}

// The source keeps a pointer to the file, so the VirtualFile must outlive the source and a reader
// opened on it. The size is copied here, so later changes to file->size do not reach the source.
WavSource sourceOf(VirtualFile *file) {
  WavSource source;
  source.context = file;
  source.read = readVirtual;
  source.seek = seekVirtual;
  source.size = file->size;
  return source;
}

VirtualFile wholeFile(const Bytes &bytes) {
  VirtualFile file;
  file.head = bytes;
  file.size = static_cast<int64_t>(bytes.size());
  return file;
}

/* What openWavSource made of a file. */
struct Opened {
  bool ok = false;
  // No file has -1 frames, so a result that was never filled in cannot pass for an empty file.
  int64_t frames = -1;
  bool rf64 = false;
  std::string warning;
  std::string error;
};

// Copies the reader's fields whether or not the open succeeded. The tests therefore check ok
// before they look at frames or warning, and use error to explain a refusal.
Opened openVirtual(VirtualFile *file) {
  WavReader reader;
  Opened result;
  result.ok = openWavSource(sourceOf(file), &reader, &result.error);
  result.frames = reader.format.frameCount;
  result.rf64 = reader.rf64;
  result.warning = reader.warning;
  return result;
}

/* RIFF, fmt, then a data chunk stating statedSize with bodyBytes of
 * samples (bytes 1, 2, 3...), then the tail. */
Bytes smallWav(uint32_t statedSize, size_t bodyBytes, const Bytes &tail = Bytes()) {
  Bytes out = riffStart();
  putChunk(&out, "fmt ", 16, pcmFormat());
  Bytes samples(bodyBytes);
  // Counting from 1 makes the samples differ from the zeros of an untouched buffer. The value
  // wraps, so byte 255 is 0 again.
  for (size_t i = 0; i < bodyBytes; ++i) samples[i] = static_cast<unsigned char>(i + 1);
  putChunk(&out, "data", statedSize, samples);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

struct DataSizeCase {
  const char *what;
  Bytes file;
  // Whole frames of 4 bytes: 400 bytes give 100, and 402 also give 100 with 2 bytes left over.
  int64_t frames;
  const char *warning; /* part of the warning, or "" for none */
};

TEST(WavReader, DataChunkEndsWhereTheFileSaysOrWhereItReallyEnds) {
  const DataSizeCase cases[] = {
      {"size as stated, last chunk", smallWav(400, 400), 100, ""},
      {"size as stated, a chunk after it", smallWav(400, 400, listChunk()), 100, ""},
      {"size 0 with a chunk after it is empty", smallWav(0, 0, listChunk()), 0, ""},
      {"size 0 as the last chunk runs to the end", smallWav(0, 400), 100, ""},
      {"size 0xFFFFFFFF as the last chunk runs to the end", smallWav(0xFFFFFFFFu, 400), 100, ""},
      {"more claimed than held: what is there", smallWav(800, 400), 100, "truncated"},
      {"more claimed than held, a partial frame dropped", smallWav(800, 402), 100, "truncated"},
      {"junk after the stated size is not audio", smallWav(400, 400, Bytes(7, 0xEE)), 100, ""},
      /* A writer that streamed the audio and then added a chunk without
       * coming back to the size: the chunk is no sound. */
      {"size 0, audio, then a LIST chunk: the audio ends at the chunk",
       smallWav(0, 400, listChunk()), 100, "a placeholder its writer never filled in"},
      {"size 0xFFFFFFFF, audio, then a LIST chunk", smallWav(0xFFFFFFFFu, 400, listChunk()), 100,
       "'LIST' chunk follows the audio: reading the 400 bytes"},
      {"size 0, audio, then two chunks", smallWav(0, 400, chunksAfter({"LIST", "id3 "})), 100,
       "'LIST' chunk follows"},
      {"size 0, audio, then junk that is no chunk, runs to the end",
       smallWav(0, 400, Bytes(12, 0xEE)), 103, ""},
  };
  for (const DataSizeCase &c : cases) {
    VirtualFile file = wholeFile(c.file);
    Opened opened = openVirtual(&file);
    ASSERT_TRUE(opened.ok) << c.what << ": " << opened.error;
    EXPECT_EQ(c.frames, opened.frames) << c.what;
    if (*c.warning == 0)
      EXPECT_EQ("", opened.warning) << c.what;
    else
      EXPECT_NE(std::string::npos, opened.warning.find(c.warning))
          << c.what << ": " << opened.warning;
  }
}

TEST(WavReader, AFileThatShrinksWhileItIsReadSaysSoAndGivesWhatIsLeft) {
  VirtualFile file = wholeFile(smallWav(400, 400));
  WavReader reader;
  std::string error;
  ASSERT_TRUE(openWavSource(sourceOf(&file), &reader, &error)) << error;
  unsigned char frames[400] = {0};
  EXPECT_EQ(25, readWavFrames(&reader, frames, 25));
  EXPECT_EQ("", reader.warning);
  /* Another program cuts the file to 60 frames of audio. */
  file.size = static_cast<int64_t>(smallWav(0, 0).size()) + 60 * 4;
  EXPECT_EQ(35, readWavFrames(&reader, frames, 50));
  EXPECT_EQ(0, readWavFrames(&reader, frames, 50));
  EXPECT_EQ(
      "the file shrank while it was read (another program cut it): its data chunk held 100 "
      "frames when it was opened, and only 60 could be read: the output holds those",
      reader.warning);
  closeWavReader(&reader);
}

// The odd chunk starts at 12 and ends at 12 + 8 + 3 = 23, where fmt follows at once. A reader that
// always rounds up to an even offset would look at 24 and miss it.
TEST(WavReader, OddChunkWithoutItsPadByteIsStillFollowed) {
  Bytes file = riffStart();
  putChunk(&file, "odd ", 3, Bytes{'a', 'b', 'c'}); /* no pad byte */
  Bytes rest = smallWav(400, 400);
  // Skips the 12 bytes of the second RIFF header, so that only its fmt and data chunks are
  // appended.
  file.insert(file.end(), rest.begin() + 12, rest.end());
  VirtualFile virtualFile = wholeFile(file);
  Opened opened = openVirtual(&virtualFile);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(100, opened.frames);
}

TEST(WavReader, ReadsTheSamplesOfTheDataChunkAndNothingAfterIt) {
  VirtualFile file = wholeFile(smallWav(10, 10, listChunk()));
  WavReader reader;
  std::string error;
  ASSERT_TRUE(openWavSource(sourceOf(&file), &reader, &error)) << error;
  unsigned char frames[64] = {0};
  EXPECT_EQ(2, readWavFrames(&reader, frames, 16)); /* 10 bytes: two whole frames */
  // A second read must give 0, not the 2 leftover bytes or the LIST chunk behind them. It writes
  // after the first two frames, so anything wrongly delivered would show there.
  EXPECT_EQ(0, readWavFrames(&reader, frames + 8, 16));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i + 1, frames[i]);
  // Would be 9, the first byte of the partial frame, if that frame had been handed out.
  EXPECT_EQ(0, frames[8]);
  closeWavReader(&reader);
}

/* A plain WAV whose data chunk really holds bytes, stating them modulo
 * 2^32, optionally followed by a LIST chunk. */
VirtualFile wrappedWav(int64_t bytes, bool listAfter) {
  VirtualFile file;
  // The cast does the wrapping: 4 GiB + 400 is stated as 400, 2 * 4 GiB + 40 as 40, and exactly 4
  // GiB as 0. The body is left empty because the samples are the virtual zeros.
  file.head = smallWav(static_cast<uint32_t>(bytes), 0);
  int64_t end = static_cast<int64_t>(file.head.size()) + bytes;
  file.size = end;
  if (listAfter) {
    // The piece starts where the real data ends, not where the stated size says, so the expected
    // frame count is right only if the reader finds this chunk and leaves its 20 bytes out.
    file.pieces.push_back({end, listChunk()});
    file.size += static_cast<int64_t>(listChunk().size());
  }
  return file;
}

// Each case states a small size in a file that holds far more. For 4 GiB + 400 bytes the answer is
// 4294967696 / 4 = 1073741924 frames, not the 100 that the stated 400 would give. Unlike the small
// files with size 0, these must carry a warning.
TEST(WavReader, DataSizeWrappedPast4GiBIsFoundFromTheFileSize) {
  struct Case {
    const char *what;
    VirtualFile file;
    int64_t frames;
  } cases[] = {
      {"wrapped once, last chunk", wrappedWav(fourGiB + 400, false), (fourGiB + 400) / 4},
      {"wrapped once, a chunk after it", wrappedWav(fourGiB + 400, true), (fourGiB + 400) / 4},
      {"wrapped twice", wrappedWav(2 * fourGiB + 40, false), (2 * fourGiB + 40) / 4},
      {"wrapped to exactly 0", wrappedWav(fourGiB, false), fourGiB / 4},
  };
  for (Case &c : cases) {
    Opened opened = openVirtual(&c.file);
    ASSERT_TRUE(opened.ok) << c.what << ": " << opened.error;
    EXPECT_EQ(c.frames, opened.frames) << c.what;
    EXPECT_NE(std::string::npos, opened.warning.find("wrapped past 4 GiB")) << c.what;
  }
  /* A real chunk right after the stated size: the size is right and the
   * rest of the file belongs to that chunk. */
  VirtualFile notWrapped;
  notWrapped.head = smallWav(400, 400);
  Bytes big;
  // Only the chunk's header is stored; its body is the virtual zeros.
  putChunk(&big, "JUNK", 0xFFFFFF00u, Bytes());
  notWrapped.head.insert(notWrapped.head.end(), big.begin(), big.end());
  // The head is 44 + 400 + 8 = 452 bytes, so the JUNK chunk ends exactly at the end of the file.
  // The file is over 4 GiB, yet its size alone must not be taken as a sign of wrapping.
  notWrapped.size = static_cast<int64_t>(notWrapped.head.size()) + 0xFFFFFF00;
  Opened opened = openVirtual(&notWrapped);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(100, opened.frames);
  EXPECT_EQ("", opened.warning);
}

/* RF64: ds64 (data size dataBytes), fmt, data with 0xFFFFFFFF; the file
 * holds heldBytes of samples. */
VirtualFile rf64Wav(uint64_t dataBytes, int64_t heldBytes, const char *id = "RF64") {
  VirtualFile file;
  file.head = riffStart(id);
  Bytes ds64 = ds64Chunk(dataBytes);
  file.head.insert(file.head.end(), ds64.begin(), ds64.end());
  putChunk(&file.head, "fmt ", 16, pcmFormat());
  // The 32-bit size is only a marker here; the real one stands in ds64. The head is 12 + 36 + 24 +
  // 8 = 80 bytes and the samples, as virtual zeros, start right after it.
  putChunk(&file.head, "data", 0xFFFFFFFFu, Bytes());
  file.size = static_cast<int64_t>(file.head.size()) + heldBytes;
  return file;
}

TEST(WavReader, Rf64TakesTheDataSizeFromItsDs64Chunk) {
  struct Case {
    const char *what;
    VirtualFile file;
    int64_t frames;
    const char *warning;
  } cases[] = {
      {"5 GiB", rf64Wav(5 * fourGiB / 4, 5 * fourGiB / 4), 5 * fourGiB / 16, ""},
      {"BW64 is read alike", rf64Wav(400, 400, "BW64"), 100, ""},
      {"less held than ds64 claims", rf64Wav(5 * fourGiB / 4, 400), 100, "truncated"},
      {"a chunk after the data", rf64Wav(400, 400 + 20), 100, ""},
      {"ds64 size 0, a streaming writer's placeholder, runs to the end", rf64Wav(0, 400), 100, ""},
  };
  for (Case &c : cases) {
    Opened opened = openVirtual(&c.file);
    ASSERT_TRUE(opened.ok) << c.what << ": " << opened.error;
    EXPECT_TRUE(opened.rf64) << c.what;
    EXPECT_EQ(c.frames, opened.frames) << c.what;
    if (*c.warning == 0)
      EXPECT_EQ("", opened.warning) << c.what;
    else
      EXPECT_NE(std::string::npos, opened.warning.find(c.warning))
          << c.what << ": " << opened.warning;
  }
}

// Each file is broken in one way and must be refused with the text that names it. Checking the
// message as well as the failure shows that the reader stopped for the expected reason and not for
// another one.
TEST(WavReader, BrokenHeadersAreRefusedWithTheirReason) {
  Bytes dataFirst = riffStart();
  putChunk(&dataFirst, "data", 4, Bytes(4));
  putChunk(&dataFirst, "fmt ", 16, pcmFormat());
  Bytes dataOnly = riffStart();
  // With a fmt chunk later in the file the fault is the order; here there is none, so the reader
  // must report the missing chunk instead.
  putChunk(&dataOnly, "data", 4, Bytes(4));
  putChunk(&dataOnly, "LIST", 4, Bytes(4));
  Bytes noData = riffStart();
  putChunk(&noData, "fmt ", 16, pcmFormat());
  Bytes hugeChunk = riffStart();
  putChunk(&hugeChunk, "fmt ", 16, pcmFormat());
  // Claims almost 4 GiB and holds 8 bytes, so no further chunk can be reached and the data chunk
  // counts as missing.
  putChunk(&hugeChunk, "JUNK", 0xFFFFFFF0u, Bytes(8));
  Bytes zeroBlockAlign = riffStart();
  // Frame counts come from dividing by the block size, so 0 has to be refused before that.
  putChunk(&zeroBlockAlign, "fmt ", 16, pcmFormat(2, 16, 0));
  putChunk(&zeroBlockAlign, "data", 4, Bytes(4));
  Bytes shortFormat = riffStart();
  putChunk(&shortFormat, "fmt ", 12, Bytes(12));
  Bytes rf64WithoutDs64 = riffStart("RF64");
  putChunk(&rf64WithoutDs64, "fmt ", 16, pcmFormat());
  putChunk(&rf64WithoutDs64, "data", 0xFFFFFFFFu, Bytes(4));
  Bytes zerosAfterFormat = riffStart();
  putChunk(&zerosAfterFormat, "fmt ", 16, pcmFormat());
  // The zeros start at 12 + 8 + 16 = 36, the byte named in the expected error.
  zerosAfterFormat.insert(zerosAfterFormat.end(), 64, 0);
  Bytes threeChannels = riffStart();
  // The block size 6 fits three 16-bit channels, which leaves the channel count as the only reason
  // to refuse.
  putChunk(&threeChannels, "fmt ", 16, pcmFormat(3, 16, 6));
  putChunk(&threeChannels, "data", 6, Bytes(6));
  const struct {
    const char *what;
    Bytes file;
    const char *error;
  } cases[] = {
      {"not RIFF", Bytes{'O', 'g', 'g', 'S', 0, 0, 0, 0, 0, 0, 0, 0}, "not a WAV file"},
      {"cut inside the RIFF header", Bytes{'R', 'I', 'F', 'F', 0}, "not a WAV file"},
      {"data before fmt", dataFirst, "data chunk before the fmt chunk"},
      {"data and no fmt at all", dataOnly, "no fmt chunk"},
      {"no data chunk", noData, "no data chunk"},
      {"a chunk larger than the file", hugeChunk, "no data chunk"},
      {"zero block align", zeroBlockAlign, "block size 0"},
      {"fmt too short", shortFormat, "fmt chunk too short"},
      {"RF64 without ds64", rf64WithoutDs64, "no ds64 chunk"},
      {"three channels", threeChannels, "3 channels"},
      {"zeros where a chunk should be", zerosAfterFormat, "no chunk at byte 36"},
  };
  for (const auto &c : cases) {
    VirtualFile file = wholeFile(c.file);
    Opened opened = openVirtual(&file);
    EXPECT_FALSE(opened.ok) << c.what;
    EXPECT_NE(std::string::npos, opened.error.find(c.error)) << c.what << ": " << opened.error;
  }
}

/* A writer record as startWavWriter leaves it, without a file. */
WavWriter writerFor(int channels, int bits) {
  WavWriter writer;
  writer.sampleRate = 48000;
  writer.channels = channels;
  writer.bitsPerSample = bits;
  writer.channelMask = wavChannelMask(channels);
  return writer;
}

TEST(WavWriter, HeaderIsPlainRiffUnder4GiBAndRf64AboveAndReadsBack) {
  const struct {
    int channels, bits;
    uint64_t dataBytes;
    bool rf64;
  } cases[] = {
      {2, 16, 4000, false},       {2, 32, 0xFFFFFF00u - 100, false},
      {2, 32, 0xFFFFFFF0u, true}, /* the data fits 32 bits, the RIFF size does not */
      {1, 16, 5 * fourGiB, true}, {6, 24, 3 * fourGiB + 18 * 7, true},
  };
  size_t length = 0;
  for (const auto &c : cases) {
    WavWriter writer = writerFor(c.channels, c.bits);
    Bytes header = wavHeader(writer, c.dataBytes);
    if (c.channels == 2 && c.bits == 16) length = header.size();
    EXPECT_EQ(c.rf64, memcmp(header.data(), "RF64", 4) == 0) << c.dataBytes;
    EXPECT_EQ(header.size(), wavHeader(writer, 0).size()) << "the header keeps its length";
    if (c.channels > 2) continue; /* the reader takes mono and stereo only */
    VirtualFile file;
    file.head = header;
    file.size = static_cast<int64_t>(header.size() + c.dataBytes);
    Opened opened = openVirtual(&file);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(c.rf64, opened.rf64);
    EXPECT_EQ(static_cast<int64_t>(c.dataBytes / (c.channels * c.bits / 8)), opened.frames);
    EXPECT_EQ("", opened.warning) << c.dataBytes;
  }
  EXPECT_EQ(80u, length) << "RIFF, JUNK the size of a ds64, fmt, data";
}

/* A path for a scratch file of this process. */
std::string scratchPath(const char *name) {
#ifdef _WIN32
  const char *folder = getenv("TEMP") ? getenv("TEMP") : ".";
  // The process id keeps test runs at the same time from sharing a file; the name keeps the tests
  // of one run apart.
  return std::string(folder) + "\\ovf-wav-" + std::to_string(_getpid()) + "-" + name;
#else
  const char *folder = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  return std::string(folder) + "/ovf-wav-" + std::to_string(getpid()) + "-" + name;
#endif
}

TEST(WavReader, Files4GiBAndLargerOnDiskAreSizedAndReadToTheirEnd) {
  /* A sparse file: header, 5 GiB of zeros but for the last frame. */
  const std::string path = scratchPath("sparse.wav");
  // Opened for writing and reading, because the same handle is later given to the reader.
  FILE *file = fopen(path.c_str(), "w+b");
  ASSERT_NE(nullptr, file);
  WavWriter writer = writerFor(2, 16);
  writer.sampleRate = 44100;
  const uint64_t dataBytes = 5 * static_cast<uint64_t>(fourGiB) / 4;
  Bytes header = wavHeader(writer, dataBytes);
  ASSERT_EQ(header.size(), fwrite(header.data(), 1, header.size(), file));
  const unsigned char lastFrame[4] = {1, 2, 3, 4};
#ifdef _WIN32
  // The offset is beyond 2 GiB, which the long of plain fseek cannot hold on Windows. Writing the
  // last 4 bytes there also gives the file its full length.
  ASSERT_EQ(0, _fseeki64(file, static_cast<int64_t>(header.size() + dataBytes - 4), SEEK_SET));
#else
  ASSERT_EQ(0, fseeko(file, static_cast<off_t>(header.size() + dataBytes - 4), SEEK_SET));
#endif
  ASSERT_EQ(4u, fwrite(lastFrame, 1, 4, file));
  // C requires a flush or a seek between writing and reading on one stream. It also brings the
  // file on disk to its full length before the source is made.
  ASSERT_EQ(0, fflush(file));

  WavSource source;
  ASSERT_TRUE(wavSourceOfFile(file, &source));
  WavReader reader;
  std::string error;
  ASSERT_TRUE(openWavSource(source, &reader, &error)) << error;
  EXPECT_TRUE(reader.rf64);
  EXPECT_EQ(static_cast<int64_t>(dataBytes / 4), reader.format.frameCount);
  /* Straight to the last frame, as a long read would get there. */
  ASSERT_TRUE(source.seek(source.context, static_cast<int64_t>(header.size() + dataBytes - 8)));
  // The seek went past the reader, whose count still stands for the whole file. Two frames remain
  // from 8 bytes before the end, so asking for 4 must return 2.
  reader.framesLeft = 2;
  unsigned char frames[8];
  EXPECT_EQ(2, readWavFrames(&reader, frames, 4));
  // The first of the two frames is zeros from the gap; the written one is bytes 4 to 7.
  EXPECT_EQ(0, memcmp(frames + 4, lastFrame, 4));
  fclose(file);
  remove(path.c_str());
}

/* A WAV stream as a pipe gives it: read once, forward only (the reader's
 * stream source refuses to go back). Its data chunk has the stated size,
 * or runs to the end of the stream when the size is a placeholder; chunks
 * before it are skipped by reading. */
struct StreamCase {
  const char *what;
  Bytes file;
  // Counted by reading to the end, not taken from the header, since a pipe's length is not known
  // at opening.
  int64_t framesRead;
  const char *warning; /* part of the warning once the stream is read, or "" for none */
};

/* The bytes of rf64Wav, its samples (held bytes 1, 2, 3...) included. */
Bytes rf64Bytes(uint64_t dataBytes, size_t heldBytes) {
  // Asks for no held bytes, so the head is the complete file so far and real samples can be
  // appended to it.
  VirtualFile file = rf64Wav(dataBytes, 0);
  Bytes out = file.head;
  for (size_t i = 0; i < heldBytes; ++i) out.push_back(static_cast<unsigned char>(i + 1));
  return out;
}

TEST(WavReader, StreamTakesTheStatedSizeOrAPlaceholderToItsEndWithoutGoingBackAndSaysWhenCutShort) {
  Bytes listFirst = riffStart();
  Bytes list = listChunk();
  listFirst.insert(listFirst.end(), list.begin(), list.end());
  Bytes rest = smallWav(400, 400);
  listFirst.insert(listFirst.end(), rest.begin() + 12, rest.end());
  const StreamCase cases[] = {
      {"size as stated, a chunk after it", smallWav(400, 400, listChunk()), 100, ""},
      {"size 0 as the last chunk runs to the end", smallWav(0, 400), 100, ""},
      {"size 0xFFFFFFFF as the last chunk runs to the end", smallWav(0xFFFFFFFFu, 400), 100, ""},
      {"a stream cut short ends the reading and says so", smallWav(800, 400), 100,
       "the file is truncated: its data chunk claims 800 bytes and holds 400"},
      {"a stream cut inside a frame", smallWav(800, 402), 100, "holds 402"},
      {"a chunk before fmt is read past", listFirst, 100, ""},
      {"RF64 with ds64 sizes 0 runs to the end", rf64Bytes(0, 400), 100, ""},
      {"RF64 cut short of its ds64 size says so", rf64Bytes(800, 400), 100, "claims 800 bytes"},
  };
  const std::string path = scratchPath("stream.wav");
  for (const StreamCase &c : cases) {
    FILE *file = fopen(path.c_str(), "w+b");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(c.file.size(), fwrite(c.file.data(), 1, c.file.size(), file));
    rewind(file);
    ForwardStream stream;
    stream.file = file;
    WavReader reader;
    std::string error;
    ASSERT_TRUE(openWavSource(wavSourceOfStream(&stream), &reader, &error))
        << c.what << ": " << error;
    int64_t frames = 0;
    unsigned char buffer[64 * 4];
    for (int64_t got; (got = readWavFrames(&reader, buffer, 64)) > 0;) frames += got;
    EXPECT_EQ(c.framesRead, frames) << c.what;
    if (*c.warning == 0)
      EXPECT_EQ("", reader.warning) << c.what;
    else
      EXPECT_NE(std::string::npos, reader.warning.find(c.warning))
          << c.what << ": " << reader.warning;
    fclose(file);
  }
  remove(path.c_str());
}

/* The whole file at path. */
Bytes fileBytes(const std::string &path) {
  Bytes bytes;
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  unsigned char buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  fclose(file);
  return bytes;
}

TEST(WavWriter, SamplesArriveWholeAndInOrderWhateverTheBatchSizes) {
  /* Several of the writer thread's blocks of audio, each sample its own
   * value, given in batches that end inside blocks, fill them exactly, or
   * pass several at once. Mono 16-bit has an odd frame count: the pad byte
   * comes after the last block. */
  const struct {
    int channels, bits;
    size_t frames;
    std::vector<size_t> batches; /* frames per call, repeated to the end */
  } cases[] = {
      {2, 32, 700001, {1024}},
      {2, 32, 700001, {700001}},
      {2, 32, 700001, {997, 1, writerBlockBytes / 8}},
      {1, 16, 2100001, {4096, 3}},
      {1, 16, 2100001, {2100001}},
  };
  const std::string path = scratchPath("batches.wav");
  for (const auto &c : cases) {
    const std::string what = std::to_string(c.channels) + " channels, " + std::to_string(c.bits) +
                             " bits, batches of " + std::to_string(c.batches[0]) + "...";
    std::vector<float> samples(c.frames * c.channels);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(static_cast<int32_t>((i * 7919) % 65536) - 32768);
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(startWavWriter(&writer, path, 48000, c.channels, c.bits, &error)) << error;
    size_t done = 0;
    for (size_t call = 0; done < c.frames; ++call) {
      size_t batch = c.batches[call % c.batches.size()];
      if (batch > c.frames - done) batch = c.frames - done;
      ASSERT_TRUE(writeWavFrames(&writer, samples.data() + done * c.channels, batch, &error))
          << what << ": " << error;
      done += batch;
    }
    ASSERT_TRUE(finishWavWriter(&writer, &error)) << what << ": " << error;

    Bytes expected = wavHeader(writerFor(c.channels, c.bits), samples.size() * (c.bits / 8));
    for (float sample : samples) {
      if (c.bits == 32) {
        float scaled = sample / 32768.0f;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&scaled);
        expected.insert(expected.end(), bytes, bytes + 4);
      } else {
        int32_t value = static_cast<int32_t>(sample);
        expected.push_back(static_cast<unsigned char>(value));
        expected.push_back(static_cast<unsigned char>(value >> 8));
      }
    }
    if (expected.size() % 2 == 1) expected.push_back(0);
    Bytes written = fileBytes(path);
    ASSERT_EQ(expected.size(), written.size()) << what;
    EXPECT_TRUE(expected == written) << what;
  }
  remove(path.c_str());
}

TEST(WavWriter, AWriteThatFailsOnTheWriterThreadIsReportedByALaterWriteOrTheFinish) {
  /* A pipe whose reader is gone once the header is in it: the first block
   * of samples cannot be written. Less than a block of samples shows the
   * failure at the finish; more blocks than the writer holds, at a write. */
#ifndef _WIN32
  signal(SIGPIPE, SIG_IGN);
#endif
  const struct {
    size_t frames;
    bool failsAtAWrite;
  } cases[] = {{1000, false}, {(writerBlockCount + 2) * (writerBlockBytes / 8), true}};
  for (const auto &c : cases) {
    int ends[2];
#ifdef _WIN32
    ASSERT_EQ(0, _pipe(ends, 65536, _O_BINARY));
#else
    ASSERT_EQ(0, pipe(ends));
#endif
    FILE *file = fdopen(ends[1], "wb");
    ASSERT_NE(nullptr, file);
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(startWavWriterOnFile(&writer, file, "the pipe", 48000, 2, 32, &error)) << error;
    close(ends[0]);
    std::vector<float> samples(c.frames * 2, 1.0f);
    bool wrote = writeWavFrames(&writer, samples.data(), c.frames, &error);
    EXPECT_EQ(c.failsAtAWrite, !wrote) << c.frames;
    if (wrote) {
      EXPECT_FALSE(finishWavWriter(&writer, &error)) << c.frames;
    } else {
      abandonWavWriter(&writer);
    }
    EXPECT_EQ("cannot write the pipe", error) << c.frames;
    abandonWavWriter(&writer);
  }
}

#ifndef _WIN32
/* A command's exit status and standard output. */
std::pair<int, std::string> runTool(const std::string &command) {
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  return {pclose(pipe), out};
}

// Runs the tool with its output thrown away; a status of 0 means the shell found it and it ran.
bool haveFfmpeg() { return system("ffmpeg -version >/dev/null 2>&1") == 0; }

TEST(WavWriter, Rf64FilesAreReadByFfmpeg) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  /* A short stream written as RF64 (the threshold lowered): the samples. */
  const std::string path = scratchPath("short-rf64.wav");
  WavWriter writer;
  std::string error;
  ASSERT_TRUE(startWavWriter(&writer, path, 44100, 2, 32, &error)) << error;
  writer.largestPlainRiffSize = 100;
  std::vector<float> samples(2 * 1000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(i % 200) * 100.0f - 10000.0f;
  ASSERT_TRUE(writeWavFrames(&writer, samples.data(), 1000, &error)) << error;
  ASSERT_TRUE(finishWavWriter(&writer, &error)) << error;
  std::pair<int, std::string> decoded =
      runTool("ffmpeg -nostdin -v error -i " + path + " -f f32le - 2>/dev/null");
  unlink(path.c_str());
  ASSERT_EQ(0, decoded.first);
  ASSERT_EQ(samples.size() * 4, decoded.second.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    float value;
    memcpy(&value, decoded.second.data() + 4 * i, 4);
    ASSERT_EQ(samples[i] / 32768.0f, value) << i;
  }

  /* A sparse 5 GiB one: ffmpeg takes its length from the ds64 chunk. */
  const std::string big = scratchPath("long-rf64.wav");
  WavWriter header = writerFor(2, 16);
  header.sampleRate = 44100;
  const uint64_t dataBytes = 5 * static_cast<uint64_t>(fourGiB) / 4;
  Bytes head = wavHeader(header, dataBytes);
  FILE *file = fopen(big.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(head.size(), fwrite(head.data(), 1, head.size(), file));
  ASSERT_EQ(0, ftruncate(fileno(file), static_cast<off_t>(head.size() + dataBytes)));
  fclose(file);
  std::pair<int, std::string> probed =
      runTool("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " + big + " 2>&1");
  unlink(big.c_str());
  EXPECT_NE(std::string::npos, probed.second.find(std::to_string(dataBytes / 4))) << probed.second;
}
#endif

} // namespace
