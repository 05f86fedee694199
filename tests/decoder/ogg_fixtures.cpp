/*
 * Builds Ogg streams in memory from a computed signal, and works out the bytes a reader should
 * deliver for a file of them. Both encoders take their samples from signalAt, which depends on
 * nothing but the recipe, channel and frame, so a recipe gives the same input on each run. For the
 * expected output, libvorbisfile's blocks are mapped and gathered link by link, and a finished
 * link is resampled as a whole before it is interleaved into the result. The page functions work
 * on the raw bytes, to find pages and to make a page valid again after a test has changed it.
 * Failures of the libraries are reported to the running test, and the caller gets what was
 * produced up to then.
 */
#include "ogg_fixtures.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>
#define FLAC__NO_DLL
#include <FLAC/stream_encoder.h>
#include <speex/speex_resampler.h>
#include <vorbis/vorbisfile.h>

#include "decoder/pipeline/channel_layout.h"

namespace {

enum { analysisStep = 1024 };
const double pi = 3.14159265358979323846;

// The page points into memory that libogg owns and may reuse at the next call on the stream, so
// its bytes are copied at once.
void appendPage(std::vector<unsigned char> *out, const ogg_page &page) {
  out->insert(out->end(), page.header, page.header + page.header_len);
  out->insert(out->end(), page.body, page.body + page.body_len);
}

float signalAt(const LinkRecipe &recipe, int channel, int frame) {
  if (!recipe.toneHz.empty()) {
    // toneHz needs an entry for every channel once it holds any, as it is indexed by channel. At 0
    // Hz the sine is 0 in each frame, which gives the silent channel.
    double hz = recipe.toneHz[static_cast<size_t>(channel)];
    return static_cast<float>(recipe.amplitude * sin(2.0 * pi * hz * frame / recipe.rate));
  }
  // The remainder keeps high channels at pitches that ordinary rates can carry: channel 12 gets
  // 1514 Hz, channel 13 drops back to 201 Hz and channel 254 gets 2658 Hz. Without it channel 254
  // would be at 29828 Hz, above half of 44100.
  double frequency = 110.0 * (1 + channel % 13) + 7.0 * channel;
  double phase = 2.0 * pi * frequency * frame / recipe.rate;
  double value = recipe.square ? (sin(phase) >= 0 ? 1.0 : -1.0) : sin(phase);
  /* A little noise so that the encoder spends bits and a link spans many
   * pages. */
  uint32_t hash =
      static_cast<uint32_t>(frame) * 2654435761u ^ static_cast<uint32_t>(channel) * 40503u;
  // The noise is a hash of frame and channel rather than a random generator, so it needs no seed
  // and does not depend on the order of the calls. Unsigned overflow wraps by definition, so the
  // value is the same everywhere.
  hash ^= hash >> 15;
  hash *= 2246822519u;
  hash ^= hash >> 13;
  double noise = (hash & 0xFFFF) / 32768.0 - 1.0;
  // The noise lies in [-1, 1) and the weights add up to 1, so a sample never exceeds the
  // amplitude.
  return static_cast<float>(recipe.amplitude * (0.9 * value + 0.1 * noise));
}

// `client` is the vector given to the encoder's init call. libFLAC hands over the bytes in stream
// order, headers first, so appending them is enough.
FLAC__StreamEncoderWriteStatus appendFlacBytes(const FLAC__StreamEncoder *,
                                               const FLAC__byte buffer[], size_t bytes, uint32_t,
                                               uint32_t, void *client) {
  std::vector<unsigned char> *out = static_cast<std::vector<unsigned char> *>(client);
  out->insert(out->end(), buffer, buffer + bytes);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

} // namespace

// The samples go in as interleaved integers, and the Ogg pages come out through appendFlacBytes
// while the encoder works. If encoding fails midway, the test is failed and the bytes written so
// far are returned.
std::vector<unsigned char> encodeFlacLink(const FlacRecipe &recipe, int serial) {
  std::vector<unsigned char> out;
  FLAC__StreamEncoder *encoder = FLAC__stream_encoder_new();
  if (encoder == nullptr) {
    ADD_FAILURE() << "no FLAC encoder";
    return out;
  }
  // Counting from 2000 keeps these serial numbers apart from those of encodeLink, which count from
  // 1000, as long as `serial` stays below 1000.
  FLAC__stream_encoder_set_ogg_serial_number(encoder, 2000 + serial);
  FLAC__stream_encoder_set_channels(encoder, static_cast<uint32_t>(recipe.channels));
  FLAC__stream_encoder_set_bits_per_sample(encoder, static_cast<uint32_t>(recipe.bits));
  FLAC__stream_encoder_set_sample_rate(encoder, static_cast<uint32_t>(recipe.rate));
  FLAC__stream_encoder_set_compression_level(encoder, 5);
  FLAC__stream_encoder_set_blocksize(encoder, static_cast<uint32_t>(recipe.blockSize));
  /* With no seek callback the encoder never rewrites its header: the
   * estimate is the length it carries. */
  FLAC__stream_encoder_set_total_samples_estimate(encoder,
                                                  recipe.lengthInHeader ? recipe.frames : 0);
  // All settings have to be made before this call, since libFLAC refuses changes once the encoder
  // is initialised.
  if (FLAC__stream_encoder_init_ogg_stream(encoder, nullptr, appendFlacBytes, nullptr, nullptr,
                                           nullptr, &out) != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    ADD_FAILURE() << "the FLAC encoder refuses " << recipe.channels << " channels of "
                  << recipe.bits << " bits";
    FLAC__stream_encoder_delete(encoder);
    return out;
  }
  const LinkRecipe signal = {recipe.rate, recipe.channels, recipe.frames,
                             0.5f,        false,           recipe.toneHz};
  // The largest positive sample: 32767 at 16 bits, 8388607 at 24. With the amplitude of 0.5 above,
  // the samples peak at about half of it, so none is clipped.
  const double fullScale = static_cast<double>((1 << (recipe.bits - 1)) - 1);
  std::vector<FLAC__int32> interleaved;
  for (int written = 0; written < recipe.frames;) {
    int count = recipe.frames - written < analysisStep ? recipe.frames - written : analysisStep;
    interleaved.resize(static_cast<size_t>(count) * recipe.channels);
    for (int i = 0; i < count; ++i)
      for (int c = 0; c < recipe.channels; ++c)
        interleaved[static_cast<size_t>(i) * recipe.channels + c] =
            static_cast<FLAC__int32>(lrint(signalAt(signal, c, written + i) * fullScale));
    // The count is in frames, not single values: 1024 frames of 2 channels are 2048 integers.
    if (!FLAC__stream_encoder_process_interleaved(encoder, interleaved.data(),
                                                  static_cast<uint32_t>(count))) {
      ADD_FAILURE() << "the FLAC encoder failed";
      break;
    }
    written += count;
  }
  // The last, partly filled block is still inside the encoder. Finishing sends it through the
  // callback into `out`, so this must come before the return.
  FLAC__stream_encoder_finish(encoder);
  FLAC__stream_encoder_delete(encoder);
  return out;
}

// Follows libvorbisenc's usual path: header packets first, then signal in, blocks out, packets
// into libogg and pages into `out`. The loop ends on the page that carries the end-of-stream mark,
// not when the signal runs out, because libvorbis still holds blocks at that point.
std::vector<unsigned char> encodeLink(const LinkRecipe &recipe, int serial) {
  std::vector<unsigned char> out;
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, recipe.channels, recipe.rate, 0.3f) != 0) {
    ADD_FAILURE() << "encoder refuses " << recipe.channels << " channels at " << recipe.rate;
    return out;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  // Links of a chained file are told apart by their serial numbers, so each link of a file needs
  // its own.
  ogg_stream_init(&stream, 1000 + serial);

  ogg_packet identification, commentPacket, codebooks;
  vorbis_analysis_headerout(&dsp, &comment, &identification, &commentPacket, &codebooks);
  ogg_stream_packetin(&stream, &identification);
  ogg_stream_packetin(&stream, &commentPacket);
  ogg_stream_packetin(&stream, &codebooks);
  // Flushing writes out pages even when they are not full. The headers thus end on a page of their
  // own and the audio starts on a fresh one, as Vorbis in Ogg requires.
  ogg_page page;
  while (ogg_stream_flush(&stream, &page) != 0) appendPage(&out, page);

  int written = 0;
  bool ended = false;
  while (!ended) {
    // With 2500 frames the steps are 1024, 1024, 452 and then 0.
    int count = recipe.frames - written < analysisStep ? recipe.frames - written : analysisStep;
    if (count > 0) {
      float **buffer = vorbis_analysis_buffer(&dsp, count);
      for (int c = 0; c < recipe.channels; ++c)
        for (int i = 0; i < count; ++i) buffer[c][i] = signalAt(recipe, c, written + i);
      written += count;
    }
    // A count of 0 tells libvorbis that the signal is over. It then marks the last packet as the
    // end of the stream, and without that mark the outer loop would not end.
    vorbis_analysis_wrote(&dsp, count);
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0) {
          appendPage(&out, page);
          // The mark reaches the page from the last packet, so by then everything before it has
          // been appended.
          if (ogg_page_eos(&page)) ended = true;
        }
      }
    }
  }
  // The info is cleared last, because the analysis state and its block refer to it.
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

// The index serves as the serial, so the links get 1000, 1001 and so on. A link that could not be
// encoded adds no bytes.
std::vector<unsigned char> encodeChain(const std::vector<LinkRecipe> &links) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < links.size(); ++i) {
    std::vector<unsigned char> link = encodeLink(links[i], static_cast<int>(i));
    out.insert(out.end(), link.begin(), link.end());
  }
  return out;
}

static size_t readStdio(void *into, size_t size, size_t count, void *stream) {
  return fread(into, size, count, static_cast<FILE *>(stream));
}

static int closeStdio(void *stream) { return fclose(static_cast<FILE *>(stream)); }

/* One link's decoded frames at the host's scale, per channel. */
struct DecodedLink {
  int32_t rate = 0;
  std::vector<std::vector<float>> channels;
};

/* The link at the output rate: speexdsp's resampler at the module's
 * quality, with its delay skipped and its tail flushed with silence up to
 * round(frames x outputRate / rate), all of the link in one call. */
DecodedLink resampledLink(const DecodedLink &link, int32_t outputRate) {
  // Also catches the empty link that expectedHostStream passes in first: its rate is still 0, and
  // the division below must not see it.
  if (link.rate == outputRate || link.channels.empty()) return link;
  int64_t frames = static_cast<int64_t>(link.channels[0].size());
  // Rounds to the nearest frame in whole numbers, by adding half a divisor: 1000 frames from 48000
  // to 44100 Hz are 918.75, and 88248000 / 96000 gives 919.
  int64_t wanted = (2 * frames * outputRate + link.rate) / (2 * static_cast<int64_t>(link.rate));
  DecodedLink out;
  out.rate = outputRate;
  int error = 0;
  SpeexResamplerState *resampler = speex_resampler_init(
      static_cast<spx_uint32_t>(link.channels.size()), static_cast<spx_uint32_t>(link.rate),
      static_cast<spx_uint32_t>(outputRate), SPEEX_RESAMPLER_QUALITY_DESKTOP, &error);
  if (resampler == nullptr) {
    ADD_FAILURE() << "speexdsp refuses " << link.rate << " to " << outputRate;
    return out;
  }
  // Skips the filter's leading delay, so that the first output frame belongs to the first input
  // frame. It has to happen before any samples are processed.
  speex_resampler_skip_zeros(resampler);
  for (size_t c = 0; c < link.channels.size(); ++c) {
    std::vector<float> channel(static_cast<size_t>(wanted));
    // Both counts go in as the room available and come back as the amount used.
    spx_uint32_t taken = static_cast<spx_uint32_t>(frames);
    spx_uint32_t given = static_cast<spx_uint32_t>(wanted);
    speex_resampler_process_float(resampler, static_cast<spx_uint32_t>(c), link.channels[c].data(),
                                  &taken, channel.data(), &given);
    EXPECT_EQ(frames, static_cast<int64_t>(taken)) << "the delay holds back output, never input";
    // A null input stands for zeros in speexdsp. The count is far more than needed, so the room
    // left in `tail` ends the call, and the zeros push out the frames that the filter still held
    // back.
    spx_uint32_t silence = 0x7FFFFFFF;
    spx_uint32_t tail = static_cast<spx_uint32_t>(wanted) - given;
    speex_resampler_process_float(resampler, static_cast<spx_uint32_t>(c), nullptr, &silence,
                                  channel.data() + given, &tail);
    EXPECT_EQ(wanted, static_cast<int64_t>(given + tail));
    out.channels.push_back(channel);
  }
  speex_resampler_destroy(resampler);
  return out;
}

// Writes the floats interleaved, in the machine's own byte order, so the result can be compared
// byte by byte. A link with frames must have at least `channels` channels; one without channels
// adds nothing.
void appendLink(std::vector<unsigned char> *out, const DecodedLink &link, int channels) {
  size_t frames = link.channels.empty() ? 0 : link.channels[0].size();
  std::vector<float> frame(channels);
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) frame[c] = link.channels[c][i];
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(frame.data());
    out->insert(out->end(), bytes, bytes + channels * sizeof(float));
  }
}

/* Appends decoded frames of a link, mapped onto the reader's channels. */
void appendMapped(DecodedLink *link, const ChannelMap &map, float **pcm, long frames) {
  size_t channels = link->channels.size();
  // Holds one channel after the other: with 2 channels of 100 frames, the second takes floats 100
  // to 199. The count is that of the reader's channels, which may differ from the number in `pcm`.
  std::vector<float> mapped(static_cast<size_t>(frames) * channels);
  mapChannelStep(&map, pcm, static_cast<int32_t>(frames), mapped.data(), 1,
                 static_cast<int32_t>(frames));
  for (size_t c = 0; c < channels; ++c)
    link->channels[c].insert(link->channels[c].end(), mapped.begin() + c * frames,
                             mapped.begin() + (c + 1) * frames);
}

// A link's end shows only when a block arrives with another link number, or when reading stops.
// The finished link is then resampled and appended in one piece, before the new block starts the
// next link.
std::vector<unsigned char> expectedHostStream(const std::string &path, int channels, ReadAs mode) {
  std::vector<unsigned char> out;
  OggVorbis_File file;
  FILE *stream = fopen(path.c_str(), "rb");
  // Without seek and tell, libvorbisfile has to read straight through, even though the file on
  // disk could seek.
  const ov_callbacks streamCallbacks = {readStdio, nullptr, closeStdio, nullptr};
  int opened = -1;
  if (stream != nullptr) {
    opened = mode == ReadAs::stream ? ov_open_callbacks(stream, &file, nullptr, 0, streamCallbacks)
                                    : ov_open(stream, &file, nullptr, 0);
  }
  if (opened != 0) {
    ADD_FAILURE() << "libvorbisfile cannot open " << path;
    // A failed open leaves the FILE with the caller. After a successful one, ov_clear closes it.
    if (stream != nullptr) fclose(stream);
    return out;
  }
  // Read before any decoding, so -1 means the first link, whose rate then holds for the whole
  // output.
  int32_t outputRate = static_cast<int32_t>(ov_info(&file, -1)->rate);
  DecodedLink link;
  ChannelMap map = {};
  // No link has the number -1, so the first block takes the path that sets up a link.
  int linkNumber = -1;
  for (;;) {
    float **pcm = nullptr;
    int current = 0;
    long frames = ov_read_float(&file, &pcm, 4096, &current);
    // A hole is a gap in the data, not its end, and decoding goes on after it.
    if (frames == OV_HOLE) continue;
    if (frames > 0 && current == linkNumber) {
      appendMapped(&link, map, pcm, frames);
      continue;
    }
    // Stands before the break so that the last link is written too. On the first pass the link is
    // still empty and nothing is added.
    appendLink(&out, resampledLink(link, outputRate), channels);
    if (frames <= 0) break;
    // When streaming, libvorbisfile knows only the link being decoded, which -1 asks for. A
    // seekable file has the details of each link under its number.
    const vorbis_info *info = ov_info(&file, mode == ReadAs::stream ? -1 : current);
    linkNumber = current;
    link.rate = static_cast<int32_t>(info->rate);
    // Drops the samples of the link just written and gives the new one an empty list per output
    // channel.
    link.channels.assign(channels, std::vector<float>());
    prepareChannelMap(&map, vorbisChannelLayout(info->channels), vorbisChannelLayout(channels),
                      32768.0f);
    appendMapped(&link, map, pcm, frames);
  }
  ov_clear(&file);
  return out;
}

// A page is 27 fixed bytes, then a table with one length byte per segment, whose count is byte 26,
// then the body. Segments of 255 and 10 bytes make a page of 27 + 2 + 265 = 294. The walk stops at
// the first bytes that do not start a page; a last page with a cut body is still listed.
std::vector<size_t> oggPageOffsets(const std::vector<unsigned char> &file) {
  std::vector<size_t> offsets;
  size_t at = 0;
  while (at + 27 <= file.size() && memcmp(&file[at], "OggS", 4) == 0) {
    int segments = file[at + 26];
    if (at + 27 + segments > file.size()) break;
    size_t body = 0;
    for (int s = 0; s < segments; ++s) body += file[at + 27 + s];
    offsets.push_back(at);
    at += 27 + segments + body;
  }
  return offsets;
}

// The offset must be the start of a complete page, since the lengths are taken from its header
// without a check against the file's size.
void fixOggPageChecksum(std::vector<unsigned char> *file, size_t offset) {
  std::vector<unsigned char> &bytes = *file;
  int segments = bytes[offset + 26];
  size_t length = 27 + segments;
  for (int s = 0; s < segments; ++s) length += bytes[offset + 27 + s];
  // The checksum covers its own field as four zero bytes, so the old value has to be wiped before
  // the sum is taken.
  memset(&bytes[offset + 22], 0, 4);
  /* Ogg's CRC-32: polynomial 0x04C11DB7, no reflection, initial value 0. */
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint32_t>(bytes[offset + i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  // The field is stored with the lowest byte first: 0x12345678 becomes 78 56 34 12 at bytes 22 to
  // 25.
  for (int i = 0; i < 4; ++i) bytes[offset + 22 + i] = static_cast<unsigned char>(crc >> (8 * i));
}
