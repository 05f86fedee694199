/*
 * Streams the data chunk of a WAV file in, and writes a float WAV file whose sizes are known only
 * at the end. Reading goes openWavInput, readWavData until it returns 0, then closeWavInput; the
 * WavInput carries the handle and the bytes left between calls. Writing goes writeFloatWavHeader,
 * the caller's own fwrite of the samples, then finishFloatWav, which seeks back into the header.
 */
#include "bench_wav.h"

#include <string.h>

namespace {

const size_t benchFileBufferBytes = 1 << 20;

uint32_t littleEndian32(const unsigned char *bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

uint16_t littleEndian16(const unsigned char *bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }

void putLittleEndian32(unsigned char *bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = (unsigned char)(value >> (8 * i));
}

void putLittleEndian16(unsigned char *bytes, uint16_t value) {
  bytes[0] = (unsigned char)value;
  bytes[1] = (unsigned char)(value >> 8);
}

} // namespace

// setvbuf has to come before any other operation on the stream, so call this straight after fopen.
void useLargeBuffer(FILE *file) { setvbuf(file, nullptr, _IOFBF, benchFileBufferBytes); }

bool openWavInput(const char *path, WavInput *wav) {
  *wav = WavInput();
  FILE *file = fopen(path, "rb");
  if (file == nullptr) return false;
  useLargeBuffer(file);
  unsigned char riff[12];
  if (fread(riff, 1, 12, file) != 12 || memcmp(riff, "RIFF", 4) != 0 ||
      memcmp(riff + 8, "WAVE", 4) != 0) {
    fclose(file);
    return false;
  }
  bool haveFormat = false;
  for (;;) {
    unsigned char chunk[8];
    if (fread(chunk, 1, 8, file) != 8) {
      fclose(file);
      return false;
    }
    uint32_t size = littleEndian32(chunk + 4);
    if (memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char format[16];
      if (size < 16 || fread(format, 1, 16, file) != 16) {
        fclose(file);
        return false;
      }
      wav->formatTag = littleEndian16(format);
      wav->channels = littleEndian16(format + 2);
      wav->sampleRate = littleEndian32(format + 4);
      wav->bitsPerSample = littleEndian16(format + 14);
      // Skips what is left of the chunk plus the pad byte of an odd size: size 18 skips 2 bytes,
      // size 17 skips 1 + 1.
      fseek(file, long(size - 16 + (size & 1)), SEEK_CUR);
      haveFormat = true;
      continue;
    }
    if (memcmp(chunk, "data", 4) == 0) {
      // Without a format chunk first, the caller would get zero channels and a zero rate.
      if (!haveFormat) {
        fclose(file);
        return false;
      }
      wav->dataBytesLeft = size;
      wav->file = file;
      return true;
    }
    fseek(file, long(size + (size & 1)), SEEK_CUR);
  }
}

uint32_t readWavData(WavInput *wav, void *buffer, uint32_t byteCount) {
  // Stopping at the end of the data chunk keeps any chunk after it from being read as samples.
  if (byteCount > wav->dataBytesLeft) byteCount = wav->dataBytesLeft;
  uint32_t got = uint32_t(fread(buffer, 1, byteCount, wav->file));
  wav->dataBytesLeft -= got;
  return got;
}

void closeWavInput(WavInput *wav) {
  if (wav->file != nullptr) fclose(wav->file);
  *wav = WavInput();
}

bool writeFloatWavHeader(FILE *file, uint32_t sampleRate, uint16_t channels) {
  unsigned char header[44];
  memcpy(header, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes, so a header with no samples counts 44 - 8 = 36.
  putLittleEndian32(header + 4, 36);
  memcpy(header + 8, "WAVEfmt ", 8);
  putLittleEndian32(header + 16, 16);
  putLittleEndian16(header + 20, 3);
  putLittleEndian16(header + 22, channels);
  putLittleEndian32(header + 24, sampleRate);
  putLittleEndian32(header + 28, sampleRate * channels * 4);
  putLittleEndian16(header + 32, uint16_t(channels * 4));
  putLittleEndian16(header + 34, 32);
  memcpy(header + 36, "data", 4);
  putLittleEndian32(header + 40, 0);
  return fwrite(header, 1, 44, file) == 44;
}

// Call it after the last sample: it leaves the position at byte 44, where further writes would
// overwrite samples.
bool finishFloatWav(FILE *file, uint32_t dataBytes) {
  unsigned char size[4];
  putLittleEndian32(size, 36 + dataBytes);
  if (fseek(file, 4, SEEK_SET) != 0 || fwrite(size, 1, 4, file) != 4) return false;
  putLittleEndian32(size, dataBytes);
  if (fseek(file, 40, SEEK_SET) != 0 || fwrite(size, 1, 4, file) != 4) return false;
  return true;
}
