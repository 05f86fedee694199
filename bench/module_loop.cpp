/*
 * module_loop: the host's side of a conversion through the module, with
 * nothing else around it, and the process's peak memory at the end. Loads
 * the module as a host does and feeds it whole chunks of the size it asks
 * for (encode), or reads it chunk by chunk into a float WAV file (decode).
 *
 *   module_loop MODULE.flt encode vbr POSITION|abr KBPS|cbr KBPS IN.wav OUT.ogg
 *   module_loop MODULE.flt decode IN.ogg OUT.wav
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench_wav.h"
#include "filter_module.h"
#include "peak_memory.h"
#include "settings/settings_word.h"

namespace {

// Starts from the settings that word 0 unpacks to, so fields the chosen mode does not set keep
// those values. An unknown mode returns false and leaves the word untouched.
bool settingsOf(const char *mode, const char *value, SettingsWord *word) {
  EncoderSettings settings;
  unpackSettings(0, &settings);
  // Text without digits gives 0, which is passed on as it is.
  uint32_t number = uint32_t(strtoul(value, nullptr, 10));
  if (strcmp(mode, "vbr") == 0) {
    settings.mode = Vbr;
    settings.qualityPosition = number;
  } else if (strcmp(mode, "abr") == 0) {
    settings.mode = Abr;
    settings.nominalBitrate = number;
    // With both bounds switched off, only the nominal bitrate given on the command line steers the
    // average.
    settings.useMaxBitrate = 0;
    settings.useMinBitrate = 0;
  } else if (strcmp(mode, "cbr") == 0) {
    settings.mode = Cbr;
    settings.constantBitrate = number;
  } else {
    return false;
  }
  *word = packSettings(&settings);
  return true;
}

// Takes the arguments after the verb: mode, value, input, output. Returns the exit status, 2 for
// an unknown mode before any file is opened.
int encode(const FilterModule &module, char **argv) {
  SettingsWord word = 0;
  if (!settingsOf(argv[0], argv[1], &word)) return 2;
  WavInput wav;
  if (!openWavInput(argv[2], &wav)) {
    fprintf(stderr, "module_loop: cannot read %s\n", argv[2]);
    return 1;
  }
  int32_t chunkSize = 0;
  OggWriter *writer = module.openFilterOutput(argv[3], int32_t(wav.sampleRate), wav.bitsPerSample,
                                              wav.channels, 0, &chunkSize, word);
  if (writer == nullptr || chunkSize <= 0) {
    fprintf(stderr, "module_loop: the module cannot create %s\n", argv[3]);
    closeWavInput(&wav);
    return 1;
  }
  std::vector<unsigned char> chunk(size_t(chunkSize), 0);
  for (;;) {
    uint32_t got = readWavData(&wav, chunk.data(), uint32_t(chunkSize));
    if (got == 0) break;
    // Passes the bytes really read, so the last call may be short: 10000 data bytes in chunks of
    // 4096 go as 4096, 4096 and 1808.
    module.writeFilterOutput(writer, chunk.data(), int32_t(got));
  }
  module.closeFilterOutput(writer);
  closeWavInput(&wav);
  return 0;
}

int decode(const FilterModule &module, char **argv) {
  int32_t rate = 0, chunkSize = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = module.openFilterInput(argv[0], &rate, &bits, &channels, 0, &chunkSize);
  if (reader == nullptr || chunkSize <= 0) {
    fprintf(stderr, "module_loop: the module cannot open %s\n", argv[0]);
    return 1;
  }
  FILE *out = fopen(argv[1], "wb");
  if (out == nullptr) {
    module.closeFilterInput(reader);
    return 1;
  }
  useLargeBuffer(out);
  writeFloatWavHeader(out, uint32_t(rate), channels);
  std::vector<unsigned char> chunk(size_t(chunkSize), 0);
  uint32_t dataBytes = 0;
  for (;;) {
    // A negative result is neither written nor counted, and ends the loop below like a short read.
    int32_t got = module.readFilterInput(reader, chunk.data(), chunkSize);
    if (got > 0) {
      fwrite(chunk.data(), 1, size_t(got), out);
      dataBytes += uint32_t(got);
    }
    // A short chunk marks the end. When the stream ends exactly on a full chunk, one more read is
    // needed to find out.
    if (got < chunkSize) break;
  }
  module.closeFilterInput(reader);
  bool written = finishFloatWav(out, dataBytes);
  // fclose stands first so that the file is closed even when patching the sizes failed; its result
  // also covers the last buffered bytes.
  written = fclose(out) == 0 && written;
  return written ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  // The exact counts include the program, module and verb: 4 more arguments for encode, 2 for
  // decode.
  bool isEncode = argc == 7 && strcmp(argv[2], "encode") == 0;
  bool isDecode = argc == 5 && strcmp(argv[2], "decode") == 0;
  if (!isEncode && !isDecode) {
    fprintf(stderr,
            "usage: module_loop MODULE encode vbr|abr|cbr VALUE IN.wav OUT.ogg\n"
            "       module_loop MODULE decode IN.ogg OUT.wav\n");
    return 2;
  }
  FilterModule module;
  std::string error;
  if (!loadFilterModule(argv[1], &module, &error)) {
    fprintf(stderr, "module_loop: %s\n", error.c_str());
    return 1;
  }
  // The module has to stay loaded until this returns, because both paths call into it up to
  // closing their reader or writer.
  int status = isEncode ? encode(module, argv + 3) : decode(module, argv + 3);
  unloadFilterModule(&module);
  // A peak does not fall when memory is freed, so printing after the unload still covers the
  // conversion, failed ones included.
  printPeakMemory(stderr);
  return status;
}
