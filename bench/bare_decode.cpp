/*
 * bare_decode: the cost of the decoder alone. Decodes an Ogg Vorbis file
 * with libvorbisfile over stdio, at most 1024 frames per step, to a 32-bit
 * float WAV file of the library's own +/-1.0 floats: what flthost decode
 * writes after the module's reader has scaled them to the host's +/-32768.0
 * and flthost has scaled them back (both exact, powers of two).
 *
 *   bare_decode IN.ogg OUT.wav [--memory]
 */
#include <stdio.h>
#include <string.h>

#include <vorbis/vorbisfile.h>

#include "bench_wav.h"
#include "peak_memory.h"

namespace {

const int framesPerStep = 1024;
const int maxChannels = 8;

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bare_decode IN.ogg OUT.wav [--memory]\n");
    return 2;
  }
  bool reportMemory = argc > 3 && strcmp(argv[3], "--memory") == 0;
  FILE *in = fopen(argv[1], "rb");
  if (in == nullptr) {
    fprintf(stderr, "bare_decode: cannot open %s\n", argv[1]);
    return 1;
  }
  OggVorbis_File vorbisFile;
  if (ov_open(in, &vorbisFile, nullptr, 0) != 0) {
    fprintf(stderr, "bare_decode: %s is not an Ogg Vorbis file\n", argv[1]);
    fclose(in);
    return 1;
  }
  vorbis_info *info = ov_info(&vorbisFile, -1);
  if (info->channels > maxChannels) {
    fprintf(stderr, "bare_decode: too many channels\n");
    ov_clear(&vorbisFile);
    return 1;
  }
  FILE *out = fopen(argv[2], "wb");
  if (out == nullptr) {
    fprintf(stderr, "bare_decode: cannot create %s\n", argv[2]);
    ov_clear(&vorbisFile);
    return 1;
  }
  useLargeBuffer(out);
  const int channels = info->channels;
  writeFloatWavHeader(out, uint32_t(info->rate), uint16_t(channels));

  static float interleaved[framesPerStep * maxChannels];
  uint32_t dataBytes = 0;
  int link = 0;
  for (;;) {
    float **pcm = nullptr;
    long frames = ov_read_float(&vorbisFile, &pcm, framesPerStep, &link);
    if (frames == OV_HOLE) continue;
    if (frames <= 0) break;
    float *next = interleaved;
    for (long i = 0; i < frames; ++i) {
      for (int j = 0; j < channels; ++j) *next++ = pcm[j][i];
    }
    size_t bytes = size_t(frames) * size_t(channels) * sizeof(float);
    fwrite(interleaved, 1, bytes, out);
    dataBytes += uint32_t(bytes);
  }
  ov_clear(&vorbisFile);
  bool written = finishFloatWav(out, dataBytes);
  written = fclose(out) == 0 && written;
  if (reportMemory) printPeakMemory(stderr);
  return written ? 0 : 1;
}
