#include "wav_reader.h"

#include "file_buffering.h"
#include "input_file.h"

#include <errno.h>
#include <string.h>

#include "filter_types.h"

namespace {

/* Format tags of the fmt chunk. */
enum : uint16_t {
  wavFormatPcm = 1,
  wavFormatIeeeFloat = 3,
  wavFormatExtensible = 0xFFFE
};

/* The sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE share these 14 bytes
 * after the format tag in their first two bytes. */
const unsigned char guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

enum { plainFmtSize = 16, extensibleFmtSize = 40, maxChannels = 2 };

uint16_t little16(const unsigned char *bytes) { return (uint16_t)(bytes[0] | (bytes[1] << 8)); }

uint32_t little32(const unsigned char *bytes) {
  return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
         ((uint32_t)bytes[3] << 24);
}

bool readExactly(FILE *file, void *buffer, size_t count) {
  return fread(buffer, 1, count, file) == count;
}

/* A pipe cannot seek: its end is unknown until it comes. */
bool isSeekable(FILE *file) { return _ftelli64(file) >= 0; }

/* Skips count bytes forward, by reading where the stream cannot seek. */
bool skipByReading(FILE *file, uint64_t count) {
  unsigned char scrap[4096];
  while (count > 0) {
    size_t step = count > sizeof scrap ? sizeof scrap : (size_t)count;
    if (!readExactly(file, scrap, step)) return false;
    count -= step;
  }
  return true;
}

/* Skips count bytes forward, by seeking. */
bool skipBytes(FILE *file, uint64_t count) {
  if (!isSeekable(file)) return skipByReading(file, count);
  while (count > 0) {
    long step = count > 0x40000000u ? 0x40000000L : (long)count;
    if (fseek(file, step, SEEK_CUR) != 0) return false;
    count -= (uint64_t)step;
  }
  return true;
}

/* Bytes from the current position to the end of the file; for a stream
 * that cannot seek, more than any chunk can claim. */
int64_t bytesToEnd(FILE *file) {
  if (!isSeekable(file)) return INT64_MAX / 2;
  int64_t here = _ftelli64(file);
  if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return -1;
  int64_t end = _ftelli64(file);
  if (_fseeki64(file, here, SEEK_SET) != 0) return -1;
  return end - here;
}

/* Reads the fmt chunk's fields into *format; false with a reason when the
 * encoding is not one this reader takes. */
bool parseFormat(const unsigned char *fmt, uint32_t size, WavFormat *format, std::string *error) {
  if (size < plainFmtSize) {
    *error = "broken WAV file: fmt chunk too short";
    return false;
  }
  uint16_t tag = little16(fmt);
  uint16_t channels = little16(fmt + 2);
  uint32_t rate = little32(fmt + 4);
  uint16_t blockAlign = little16(fmt + 12);
  uint16_t bits = little16(fmt + 14);
  if (tag == wavFormatExtensible) {
    if (size < extensibleFmtSize) {
      *error = "broken WAV file: WAVE_FORMAT_EXTENSIBLE fmt chunk too short";
      return false;
    }
    const unsigned char *guid = fmt + 24;
    if (memcmp(guid + 2, guidTail, sizeof guidTail) != 0) {
      *error = "unsupported WAV encoding: unknown WAVE_FORMAT_EXTENSIBLE sub-format";
      return false;
    }
    tag = little16(guid);
  }
  if (tag == wavFormatPcm && (bits == 8 || bits == 16 || bits == 24)) {
    format->encoding = bits == 8 ? wavPcm8 : bits == 16 ? wavPcm16 : wavPcm24;
  } else if (tag == wavFormatIeeeFloat && bits == 32) {
    format->encoding = wavFloat32;
  } else if (tag == wavFormatPcm || tag == wavFormatIeeeFloat) {
    *error = std::string("unsupported WAV encoding: ") + std::to_string(bits) + "-bit " +
             (tag == wavFormatPcm ? "integer PCM" : "float") +
             " (takes PCM 8, 16, 24 bit or float 32 bit)";
    return false;
  } else {
    *error = "unsupported WAV encoding: format tag " + std::to_string(tag) +
             " (takes PCM 8, 16, 24 bit or float 32 bit)";
    return false;
  }
  if (channels < 1 || channels > maxChannels) {
    *error = "unsupported WAV file: " + std::to_string(channels) + " channels (takes 1 or 2)";
    return false;
  }
  if (rate == 0 || rate > 0x7FFFFFFFu) {
    *error = "broken WAV file: sample rate " + std::to_string(rate);
    return false;
  }
  format->sampleRate = (int32_t)rate;
  format->channels = channels;
  format->bitsPerSample = bits;
  format->frameBytes = channels * bits / 8;
  if (blockAlign != format->frameBytes) {
    *error = "broken WAV file: block size " + std::to_string(blockAlign) + " does not match " +
             std::to_string(channels) + " channels of " + std::to_string(bits) + " bits";
    return false;
  }
  return true;
}

} // namespace

bool openWavReader(const std::string &path, WavReader *reader, std::string *error) {
  *reader = WavReader();
  FileIdentity identity;
  FILE *file = openInputFile(path, &identity, error);
  if (file == nullptr) return false;
  return openWavReaderOnFile(file, reader, error);
}

bool openWavReaderOnFile(FILE *file, WavReader *reader, std::string *error) {
  *reader = WavReader();
  useLargeFileBuffer(file);
  unsigned char riff[12];
  if (!readExactly(file, riff, sizeof riff) || memcmp(riff, "RIFF", 4) != 0 ||
      memcmp(riff + 8, "WAVE", 4) != 0) {
    fclose(file);
    *error = "not a WAV file (no RIFF/WAVE header)";
    return false;
  }
  WavFormat format;
  bool haveFormat = false;
  for (;;) {
    unsigned char chunk[8];
    if (!readExactly(file, chunk, sizeof chunk)) {
      fclose(file);
      *error = haveFormat ? "broken WAV file: no data chunk" : "broken WAV file: no fmt chunk";
      return false;
    }
    uint32_t size = little32(chunk + 4);
    if (memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[extensibleFmtSize] = {0};
      uint32_t kept = size < sizeof fmt ? size : (uint32_t)sizeof fmt;
      if (!readExactly(file, fmt, kept) || !skipBytes(file, size - kept + (size & 1))) {
        fclose(file);
        *error = "broken WAV file: fmt chunk cut short";
        return false;
      }
      if (!parseFormat(fmt, size, &format, error)) {
        fclose(file);
        return false;
      }
      haveFormat = true;
      continue;
    }
    if (memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        fclose(file);
        *error = "broken WAV file: data chunk before the fmt chunk";
        return false;
      }
      /* Files written while streaming may give a size of 0 or 0xFFFFFFFF,
       * and cut files claim more than they hold: take what is there. */
      int64_t available = bytesToEnd(file);
      if (available < 0) {
        fclose(file);
        *error = "cannot read the file";
        return false;
      }
      int64_t dataBytes = size;
      if (dataBytes == 0 || dataBytes > available) dataBytes = available;
      format.frameCount = dataBytes / format.frameBytes;
      reader->file = file;
      reader->format = format;
      reader->framesLeft = format.frameCount;
      return true;
    }
    if (!skipBytes(file, (uint64_t)size + (size & 1))) {
      fclose(file);
      *error = "broken WAV file: chunk cut short";
      return false;
    }
  }
}

int64_t readWavFrames(WavReader *reader, void *buffer, int64_t maxFrames) {
  int64_t wanted = maxFrames < reader->framesLeft ? maxFrames : reader->framesLeft;
  if (wanted <= 0) return 0;
  size_t bytes = (size_t)(wanted * reader->format.frameBytes);
  size_t got = fread(buffer, 1, bytes, reader->file);
  if (got != bytes && ferror(reader->file)) return -1;
  int64_t frames = (int64_t)(got / (size_t)reader->format.frameBytes);
  reader->framesLeft = frames < wanted ? 0 : reader->framesLeft - frames;
  return frames;
}

void closeWavReader(WavReader *reader) {
  if (reader->file != nullptr) fclose(reader->file);
  *reader = WavReader();
}

int hostBitsOfWavEncoding(WavEncoding encoding) {
  switch (encoding) {
  case wavPcm8:
    return hostSampleBits8;
  case wavPcm16:
    return hostSampleBits16;
  case wavPcm24:
    return hostSampleBits24;
  default:
    return hostSampleBitsFloat;
  }
}

void convertWavToHostSamples(WavEncoding encoding, void *samples, int64_t sampleCount) {
  unsigned char *bytes = static_cast<unsigned char *>(samples);
  switch (encoding) {
  case wavPcm24:
    /* Signed to offset binary: flipping the top bit adds 0x800000 modulo
     * 2^24. */
    for (int64_t i = 0; i < sampleCount; ++i) bytes[i * 3 + 2] ^= 0x80;
    return;
  case wavFloat32:
    for (int64_t i = 0; i < sampleCount; ++i) {
      float value;
      memcpy(&value, bytes + i * 4, sizeof value);
      value *= HOST_FLOAT_FULL_SCALE;
      memcpy(bytes + i * 4, &value, sizeof value);
    }
    return;
  default: /* 8 and 16 bit are already the host's encodings */
    return;
  }
}
