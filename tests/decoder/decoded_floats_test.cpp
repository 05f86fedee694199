/*
 * The decoder's floats do not drift. The codec libraries carry patches of
 * our own that make decoding faster (vectorised steps, a different codeword
 * search) and must not change what it delivers: each case encodes a
 * deterministic signal in the test itself, decodes it with libvorbisfile and
 * compares a hash of every float's bits with the hash recorded from the
 * libraries before those patches. A hash of the encoded stream is checked
 * first, so that a change of the encoder is told apart from one of the
 * decoder.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

namespace {

const double pi = 3.14159265358979323846;
enum { analysisStep = 1024, framesPerRead = 1024 };

/* One recorded case. */
struct FloatsCase {
  const char *name; /* the case's test name */
  int32_t rate;     /* Hz */
  int channels;
  float quality;       /* libvorbisenc's VBR quality, -0.1 to 1.0 */
  double seconds;      /* length of the signal */
  uint64_t streamHash; /* FNV-1a of the encoded file's bytes */
  uint64_t floatsHash; /* FNV-1a of the decoded floats, interleaved */
};

uint64_t fnv1a(uint64_t hash, const void *data, size_t size) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

const uint64_t fnvStart = 0xcbf29ce484222325ull;

/* Plucked notes (sharp attacks: short blocks) over a held chord, a
 * different pitch in every channel, and a little noise: enough for the
 * encoder to use both block sizes, coupling and its larger books. */
float signalAt(const FloatsCase &c, int channel, int frame) {
  double t = double(frame) / c.rate;
  double chord = 0.0;
  for (int k = 0; k < 3; ++k) chord += sin(2.0 * pi * (220.0 + 55.0 * k + 3.0 * channel) * t) / 6.0;
  double noteLength = 0.25 + 0.05 * channel;
  double sinceNote = fmod(t, noteLength);
  int note = int(t / noteLength);
  double pluck = exp(-12.0 * sinceNote) * sin(2.0 * pi * (330.0 + 40.0 * (note % 7)) * sinceNote);
  uint32_t hash = uint32_t(frame) * 2654435761u ^ uint32_t(channel + 1) * 40503u;
  hash ^= hash >> 15;
  hash *= 2246822519u;
  hash ^= hash >> 13;
  double noise = ((hash & 0xFFFF) / 32768.0 - 1.0) * 0.05;
  return float(0.45 * chord + 0.45 * pluck + noise);
}

void appendPage(std::vector<unsigned char> *out, const ogg_page &page) {
  out->insert(out->end(), page.header, page.header + page.header_len);
  out->insert(out->end(), page.body, page.body + page.body_len);
}

std::vector<unsigned char> encode(const FloatsCase &c) {
  std::vector<unsigned char> out;
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, c.channels, c.rate, c.quality) != 0) {
    ADD_FAILURE() << "encoder refuses " << c.name;
    vorbis_info_clear(&info);
    return out;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 4242);
  ogg_packet identification, commentPacket, codebooks;
  vorbis_analysis_headerout(&dsp, &comment, &identification, &commentPacket, &codebooks);
  ogg_stream_packetin(&stream, &identification);
  ogg_stream_packetin(&stream, &commentPacket);
  ogg_stream_packetin(&stream, &codebooks);
  ogg_page page;
  while (ogg_stream_flush(&stream, &page) != 0) appendPage(&out, page);

  const int frames = int(c.seconds * c.rate);
  int written = 0;
  bool ended = false;
  while (!ended) {
    int count = frames - written < analysisStep ? frames - written : analysisStep;
    if (count > 0) {
      float **buffer = vorbis_analysis_buffer(&dsp, count);
      for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < count; ++i) buffer[ch][i] = signalAt(c, ch, written + i);
      written += count;
    }
    vorbis_analysis_wrote(&dsp, count);
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0) {
          appendPage(&out, page);
          if (ogg_page_eos(&page)) ended = true;
        }
      }
    }
  }
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

/* libvorbisfile reading from memory. */
struct MemoryFile {
  const std::vector<unsigned char> *bytes;
  size_t position;
};

size_t readMemory(void *target, size_t size, size_t count, void *source) {
  MemoryFile *file = static_cast<MemoryFile *>(source);
  size_t wanted = size * count;
  size_t left = file->bytes->size() - file->position;
  size_t given = wanted < left ? wanted : left;
  memcpy(target, file->bytes->data() + file->position, given);
  file->position += given;
  return size == 0 ? 0 : given / size;
}

int seekMemory(void *source, ogg_int64_t offset, int whence) {
  MemoryFile *file = static_cast<MemoryFile *>(source);
  ogg_int64_t base = whence == SEEK_SET   ? 0
                     : whence == SEEK_CUR ? ogg_int64_t(file->position)
                                          : ogg_int64_t(file->bytes->size());
  ogg_int64_t target = base + offset;
  if (target < 0 || target > ogg_int64_t(file->bytes->size())) return -1;
  file->position = size_t(target);
  return 0;
}

long tellMemory(void *source) { return long(static_cast<MemoryFile *>(source)->position); }

/* Hash of the decoded floats (interleaved, as the reader hands them on)
 * and the number of frames; frames is -1 when the file does not open. */
uint64_t decodedFloatsHash(const std::vector<unsigned char> &bytes, long *frames) {
  MemoryFile file = {&bytes, 0};
  ov_callbacks callbacks = {readMemory, seekMemory, nullptr, tellMemory};
  OggVorbis_File vorbisFile;
  *frames = -1;
  if (ov_open_callbacks(&file, &vorbisFile, nullptr, 0, callbacks) != 0) return 0;
  const int channels = ov_info(&vorbisFile, -1)->channels;
  std::vector<float> interleaved(size_t(framesPerRead) * size_t(channels));
  uint64_t hash = fnvStart;
  *frames = 0;
  int link = 0;
  for (;;) {
    float **pcm = nullptr;
    long got = ov_read_float(&vorbisFile, &pcm, framesPerRead, &link);
    if (got == OV_HOLE) continue;
    if (got <= 0) break;
    for (long i = 0; i < got; ++i)
      for (int ch = 0; ch < channels; ++ch)
        interleaved[size_t(i) * size_t(channels) + size_t(ch)] = pcm[ch][i];
    hash = fnv1a(hash, interleaved.data(), size_t(got) * size_t(channels) * sizeof(float));
    *frames += got;
  }
  ov_clear(&vorbisFile);
  return hash;
}

/* Recorded with the libraries as Debian builds them plus our fixes
 * libvorbis-0001 to 0005, before any of the decoder's speed patches. */
const FloatsCase floatsCases[] = {
    {"Stereo44kHzQuality3", 44100, 2, 0.3f, 6.0, 0xb30f9986f2f555ccull, 0xa14a10de6f37c658ull},
    {"Stereo44kHzLowestQuality", 44100, 2, -0.1f, 4.0, 0x7dd6b9e8a33de2cbull,
     0x83acfb634c2a9d8aull},
    {"Stereo44kHzHighestQuality", 44100, 2, 1.0f, 3.0, 0x4b2ec6bb99fa22c6ull,
     0x9d8745e068b4862eull},
    {"Stereo22kHzQuality5", 22050, 2, 0.5f, 4.0, 0x985af8ba36be8546ull, 0xd8adba528172d2d2ull},
    {"Mono8kHzQuality2", 8000, 1, 0.2f, 4.0, 0x36f0035855ffcc15ull, 0xc9d5792c3ea7768cull},
    {"FivePointOne48kHzQuality4", 48000, 6, 0.4f, 3.0, 0xdbbb8098969365e9ull,
     0x2bfb124d07f86043ull},
    {"ThreeChannels32kHzQuality6", 32000, 3, 0.6f, 3.0, 0xea44abefc5cab029ull,
     0x8e6ad887762ba2a2ull},
};

/* A case's name in the test listing, not its bytes. */
void PrintTo(const FloatsCase &c, std::ostream *out) { *out << c.name; }

class DecodedFloats : public ::testing::TestWithParam<FloatsCase> {};

TEST_P(DecodedFloats, AreBitForBitTheRecordedOnes) {
  const FloatsCase &c = GetParam();
  std::vector<unsigned char> stream = encode(c);
  ASSERT_FALSE(stream.empty());
  uint64_t streamHash = fnv1a(fnvStart, stream.data(), stream.size());
  ASSERT_EQ(streamHash, c.streamHash)
      << c.name
      << ": the encoder's stream changed, so the recorded floats no longer apply (stream hash 0x"
      << std::hex << streamHash << ")";
  long frames = 0;
  uint64_t floatsHash = decodedFloatsHash(stream, &frames);
  EXPECT_EQ(frames, long(c.seconds * c.rate)) << c.name;
  EXPECT_EQ(floatsHash, c.floatsHash)
      << c.name << ": decoded floats differ (hash 0x" << std::hex << floatsHash << ")";
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodedFloats, ::testing::ValuesIn(floatsCases),
                         [](const ::testing::TestParamInfo<FloatsCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
