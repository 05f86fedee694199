/*
 * bare_encode: the cost of the codec alone. Encodes a 16-bit PCM WAV file
 * straight on libvorbisenc and libogg, with the same calls in the same
 * order as the module's writer, 1024 frames per step, but no module, no
 * host and a fixed stream serial number (so that two builds can be compared
 * byte for byte).
 *
 *   bare_encode vbr QUALITY IN.wav OUT.ogg     (library quality, 0.3 = q3)
 *   bare_encode abr KBPS IN.wav OUT.ogg        (managed average, no bounds)
 *   bare_encode cbr KBPS IN.wav OUT.ogg        (min = nominal = max)
 *   add --memory to print the peak memory on stderr at the end
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorbis/vorbisenc.h>

#include "bench_wav.h"
#include "peak_memory.h"

namespace {

const int framesPerStep = 1024;
const int fixedSerial = 0x0be4c400;

int usage() {
  fprintf(stderr, "usage: bare_encode vbr|abr|cbr VALUE IN.wav OUT.ogg [--memory]\n");
  return 2;
}

int setUpEncoder(vorbis_info *info, const char *mode, const char *value, int channels, int rate) {
  if (strcmp(mode, "vbr") == 0) {
    return vorbis_encode_init_vbr(info, channels, rate, (float)atof(value));
  }
  long bitsPerSecond = atol(value) * 1000;
  if (strcmp(mode, "abr") == 0) {
    return vorbis_encode_init(info, channels, rate, -1, bitsPerSecond, -1);
  }
  if (strcmp(mode, "cbr") == 0) {
    return vorbis_encode_init(info, channels, rate, bitsPerSecond, bitsPerSecond, bitsPerSecond);
  }
  return -1;
}

void writePages(ogg_stream_state *stream, FILE *out, bool flush) {
  ogg_page page;
  while (flush ? ogg_stream_flush(stream, &page) : ogg_stream_pageout(stream, &page)) {
    fwrite(page.header, 1, size_t(page.header_len), out);
    fwrite(page.body, 1, size_t(page.body_len), out);
  }
}

void drain(vorbis_dsp_state *dsp, vorbis_block *block, ogg_stream_state *stream, FILE *out) {
  ogg_packet packet;
  while (vorbis_analysis_blockout(dsp, block) == 1) {
    vorbis_analysis(block, nullptr);
    vorbis_bitrate_addblock(block);
    while (vorbis_bitrate_flushpacket(dsp, &packet)) {
      ogg_stream_packetin(stream, &packet);
      writePages(stream, out, false);
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 5) return usage();
  bool reportMemory = argc > 5 && strcmp(argv[5], "--memory") == 0;
  WavInput wav;
  if (!openWavInput(argv[3], &wav) || wav.formatTag != 1 || wav.bitsPerSample != 16 ||
      wav.channels < 1 || wav.channels > 2) {
    fprintf(stderr, "bare_encode: %s is not a 16-bit mono or stereo PCM WAV file\n", argv[3]);
    return 1;
  }
  FILE *out = fopen(argv[4], "wb");
  if (out == nullptr) {
    fprintf(stderr, "bare_encode: cannot create %s\n", argv[4]);
    closeWavInput(&wav);
    return 1;
  }
  useLargeBuffer(out);
  const int channels = wav.channels;

  vorbis_info info;
  vorbis_info_init(&info);
  if (setUpEncoder(&info, argv[1], argv[2], channels, int(wav.sampleRate)) != 0) {
    fprintf(stderr, "bare_encode: the encoder refuses %s %s\n", argv[1], argv[2]);
    vorbis_info_clear(&info);
    fclose(out);
    closeWavInput(&wav);
    return 1;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, fixedSerial);
  ogg_packet identification, comments, codebooks;
  vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &codebooks);
  ogg_stream_packetin(&stream, &identification);
  ogg_stream_packetin(&stream, &comments);
  ogg_stream_packetin(&stream, &codebooks);
  writePages(&stream, out, true);

  const float scale = 1.0f / 32768.0f;
  static short samples[framesPerStep * 2];
  for (;;) {
    uint32_t bytes = readWavData(&wav, samples, sizeof samples);
    int frames = int(bytes / (2u * unsigned(channels)));
    if (frames == 0) break;
    float **buffer = vorbis_analysis_buffer(&dsp, frames);
    for (int i = 0; i < frames; ++i) {
      for (int j = 0; j < channels; ++j) buffer[j][i] = samples[i * channels + j] * scale;
    }
    vorbis_analysis_wrote(&dsp, frames);
    drain(&dsp, &block, &stream, out);
  }
  vorbis_analysis_wrote(&dsp, 0);
  drain(&dsp, &block, &stream, out);

  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  closeWavInput(&wav);
  bool written = fclose(out) == 0;
  if (reportMemory) printPeakMemory(stderr);
  return written ? 0 : 1;
}
