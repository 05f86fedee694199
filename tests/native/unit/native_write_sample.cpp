/*
 * Writes an Ogg Vorbis file through the module's own writer, natively, for
 * the fuzz seed corpus:
 *   native_write_sample OUT RATE BITS CHANNELS SETTINGS_WORD FRAMES [silences]
 * With "silences" the last channel is silent through the middle third and
 * every channel through the last sixth, so that blocks have a silent
 * channel beside a sounding one, and blocks with no sound at all. Exit status 0 when the writer accepted the open, 1 when it refused, 2 on
 * bad arguments.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

#include "host/entry_points.h"
#include "win32_shim_control.h"

static void putSample(std::vector<unsigned char> &out, double value, int bits) {
  switch (bits) {
  case 8: out.push_back((unsigned char)(lrint(value * 127.0) + 128)); break;
  case 16: {
    long v = lrint(value * 32767.0);
    out.push_back((unsigned char)(v & 0xff));
    out.push_back((unsigned char)((v >> 8) & 0xff));
    break;
  }
  case 24: {
    unsigned long v = (unsigned long)(lrint(value * 8388607.0) + 0x800000);
    out.push_back((unsigned char)(v & 0xff));
    out.push_back((unsigned char)((v >> 8) & 0xff));
    out.push_back((unsigned char)((v >> 16) & 0xff));
    break;
  }
  default: {
    float f = (float)(value * 32768.0);
    unsigned char raw[4];
    memcpy(raw, &f, 4);
    out.insert(out.end(), raw, raw + 4);
    break;
  }
  }
}

int main(int argc, char **argv) {
  if (argc != 7 && !(argc == 8 && strcmp(argv[7], "silences") == 0)) {
    fprintf(stderr, "usage: %s OUT RATE BITS CHANNELS SETTINGS_WORD FRAMES [silences]\n", argv[0]);
    return 2;
  }
  const bool silences = argc == 8;
  int rate = atoi(argv[2]);
  int bits = atoi(argv[3]);
  int channels = atoi(argv[4]);
  SettingsWord word = (SettingsWord)strtoul(argv[5], nullptr, 0);
  int frames = atoi(argv[6]);
  shimFixTickCount(0x5eed0001u); /* a fixed serial number: reproducible seeds */
  int32_t chunk = 0;
  OggWriter *writer =
      OpenFilterOutput(argv[1], rate, (uint16_t)bits, (uint16_t)channels, 0, &chunk, word);
  if (writer == nullptr) return 1;
  int framesPerCall = chunk > 0 && channels > 0 ? chunk / (channels * bits / 8) : 1024;
  std::vector<unsigned char> block;
  for (int start = 0; start < frames; start += framesPerCall) {
    block.clear();
    int count = frames - start < framesPerCall ? frames - start : framesPerCall;
    for (int i = start; i < start + count; ++i) {
      double t = (double)i / rate;
      for (int c = 0; c < channels; ++c) {
        bool silent = silences && (i >= frames - frames / 6 ||
                                   (c == channels - 1 && i >= frames / 3 && i < 2 * frames / 3));
        putSample(block,
                  silent
                      ? 0.0
                      : 0.4 * sin(2 * M_PI * (330.0 + 70.0 * c) * t) * (0.6 + 0.4 * sin(t * 3.0)),
                  bits);
      }
    }
    WriteFilterOutput(writer, block.data(), (int32_t)block.size());
  }
  CloseFilterOutput(writer);
  return 0;
}
