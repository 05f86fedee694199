#include "wav_writer.h"

#include "large_files.h"
#ifdef _WIN32
#include "file_names.h"
#endif

#include <emmintrin.h>
#include <math.h>
#include <string.h>

namespace {

enum : uint16_t { wavFormatPcm = 1, wavFormatFloat = 3, wavFormatExtensible = 0xFFFE };

/* Speaker positions of the extensible record's mask. */
enum : uint32_t {
  speakerFrontLeft = 0x1,
  speakerFrontRight = 0x2,
  speakerFrontCenter = 0x4,
  speakerLowFrequency = 0x8,
  speakerBackLeft = 0x10,
  speakerBackRight = 0x20,
  speakerBackCenter = 0x100,
  speakerSideLeft = 0x200,
  speakerSideRight = 0x400
};

/* Vorbis I channel order (mapping 0) for 1 to 8 channels, by speaker. */
const uint32_t vorbisOrder[9][8] = {
    {},
    {speakerFrontCenter},
    {speakerFrontLeft, speakerFrontRight},
    {speakerFrontLeft, speakerFrontCenter, speakerFrontRight},
    {speakerFrontLeft, speakerFrontRight, speakerBackLeft, speakerBackRight},
    {speakerFrontLeft, speakerFrontCenter, speakerFrontRight, speakerBackLeft, speakerBackRight},
    {speakerFrontLeft, speakerFrontCenter, speakerFrontRight, speakerBackLeft, speakerBackRight,
     speakerLowFrequency},
    {speakerFrontLeft, speakerFrontCenter, speakerFrontRight, speakerSideLeft, speakerSideRight,
     speakerBackCenter, speakerLowFrequency},
    {speakerFrontLeft, speakerFrontCenter, speakerFrontRight, speakerSideLeft, speakerSideRight,
     speakerBackLeft, speakerBackRight, speakerLowFrequency},
};

enum { vorbisOrderedChannels = 8, plainFormatChannels = 2 };

/* A GUID's bytes for a sub-format tag: {tag-0000-0010-8000-00AA00389B71}. */
void putSubFormat(unsigned char *out, uint16_t tag) {
  static const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  out[0] = static_cast<unsigned char>(tag);
  out[1] = static_cast<unsigned char>(tag >> 8);
  memcpy(out + 2, tail, sizeof tail);
}

void put16(std::vector<unsigned char> *out, uint32_t value) {
  out->push_back(static_cast<unsigned char>(value));
  out->push_back(static_cast<unsigned char>(value >> 8));
}

void put32(std::vector<unsigned char> *out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

void putTag(std::vector<unsigned char> *out, const char *tag) {
  out->insert(out->end(), tag, tag + 4);
}

void put64(std::vector<unsigned char> *out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value));
  put32(out, static_cast<uint32_t>(value >> 32));
}

/* Bytes of a ds64 body without a table: RIFF size, data size and sample
 * count in 64 bits, and the table's length. A JUNK chunk of the same size
 * holds its place until the file's length is known. */
enum { ds64BodyBytes = 28 };
const uint32_t sizeInDs64 = 0xFFFFFFFFu;

/* The fmt chunk's body. */
std::vector<unsigned char> formatBody(const WavWriter &writer) {
  bool isFloat = writer.bitsPerSample == 32;
  bool extensible = writer.channels > plainFormatChannels;
  uint32_t blockAlign = static_cast<uint32_t>(writer.channels) * (writer.bitsPerSample / 8);
  std::vector<unsigned char> format;
  put16(&format, extensible ? wavFormatExtensible : isFloat ? wavFormatFloat : wavFormatPcm);
  put16(&format, static_cast<uint32_t>(writer.channels));
  put32(&format, static_cast<uint32_t>(writer.sampleRate));
  put32(&format, static_cast<uint32_t>(writer.sampleRate) * blockAlign);
  put16(&format, blockAlign);
  put16(&format, static_cast<uint32_t>(writer.bitsPerSample));
  if (extensible) {
    put16(&format, 22);                                          /* extension size */
    put16(&format, static_cast<uint32_t>(writer.bitsPerSample)); /* valid bits */
    put32(&format, writer.channelMask);
    unsigned char guid[16];
    putSubFormat(guid, isFloat ? wavFormatFloat : wavFormatPcm);
    format.insert(format.end(), guid, guid + 16);
  } else if (isFloat) {
    put16(&format, 0); /* no extension */
  }
  return format;
}

} // namespace

std::vector<unsigned char> wavHeader(const WavWriter &writer, uint64_t dataBytes) {
  bool withFact = writer.bitsPerSample == 32 || writer.channels > plainFormatChannels;
  uint64_t blockAlign = static_cast<uint64_t>(writer.channels) * (writer.bitsPerSample / 8);
  uint64_t frames = blockAlign == 0 ? 0 : dataBytes / blockAlign;
  std::vector<unsigned char> format = formatBody(writer);

  /* An odd data chunk is followed by one pad byte, which RIFF counts. */
  uint64_t riffSize = 4 + 8 + ds64BodyBytes + 8 + format.size() + (withFact ? 12 : 0) + 8 +
                      dataBytes + (dataBytes & 1);
  bool rf64 = riffSize > writer.largestPlainRiffSize;
  std::vector<unsigned char> out;
  putTag(&out, rf64 ? "RF64" : "RIFF");
  put32(&out, rf64 ? sizeInDs64 : static_cast<uint32_t>(riffSize));
  putTag(&out, "WAVE");
  putTag(&out, rf64 ? "ds64" : "JUNK");
  put32(&out, ds64BodyBytes);
  if (rf64) {
    put64(&out, riffSize);
    put64(&out, dataBytes);
    put64(&out, frames);
    put32(&out, 0); /* no table: no other chunk needs 64 bits */
  } else {
    out.insert(out.end(), ds64BodyBytes, 0);
  }
  putTag(&out, "fmt ");
  put32(&out, static_cast<uint32_t>(format.size()));
  out.insert(out.end(), format.begin(), format.end());
  if (withFact) {
    putTag(&out, "fact");
    put32(&out, 4);
    put32(&out, frames > 0xFFFFFFFFu ? sizeInDs64 : static_cast<uint32_t>(frames));
  }
  putTag(&out, "data");
  put32(&out, rf64 ? sizeInDs64 : static_cast<uint32_t>(dataBytes));
  return out;
}

namespace {

int32_t roundAndClip(double value, double low, double high) {
  if (!(value == value)) return 0; /* NaN */
  double rounded = value < 0 ? ceil(value - 0.5) : floor(value + 0.5);
  if (rounded < low) rounded = low;
  if (rounded > high) rounded = high;
  return static_cast<int32_t>(rounded);
}

} // namespace

uint32_t wavChannelMask(int channels) {
  if (channels < 1 || channels > vorbisOrderedChannels) return 0;
  uint32_t mask = 0;
  for (int c = 0; c < channels; ++c) mask |= vorbisOrder[channels][c];
  return mask;
}

std::vector<int> wavSlotSources(int channels) {
  std::vector<int> sources;
  if (channels < 1) return sources;
  if (channels > vorbisOrderedChannels) {
    for (int c = 0; c < channels; ++c) sources.push_back(c);
    return sources;
  }
  /* WAV orders the channels of a frame by ascending speaker bit. */
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    for (int c = 0; c < channels; ++c) {
      if (vorbisOrder[channels][c] == bit) sources.push_back(c);
    }
  }
  return sources;
}

namespace {

/* The header of a stream whose length is not known when it starts: the
 * RIFF and data sizes say "unknown" (0xFFFFFFFF), as ffmpeg writes to a
 * pipe, and the JUNK placeholder stays (it cannot become ds64 later). */
std::vector<unsigned char> streamingHeader(const WavWriter &writer) {
  std::vector<unsigned char> head = wavHeader(writer, 0);
  const size_t riffSizeAt = 4, dataSizeAt = head.size() - 4;
  memset(&head[riffSizeAt], 0xFF, 4);
  memset(&head[dataSizeAt], 0xFF, 4);
  return head;
}

/* Creates (or empties) the file at path (UTF-8) for writing; null when it
 * cannot. */
FILE *createWavFile(const std::string &path) {
#ifdef _WIN32
  return _wfopen(wideFromUtf8(path).c_str(), L"wb");
#else
  return fopen(path.c_str(), "wb");
#endif
}

void removeWavFile(const std::string &path) {
#ifdef _WIN32
  _wremove(wideFromUtf8(path).c_str());
#else
  remove(path.c_str());
#endif
}

} // namespace

bool startWavWriter(WavWriter *writer, const std::string &path, int32_t sampleRate, int channels,
                    int bitsPerSample, std::string *error) {
  *writer = WavWriter();
  FILE *file = createWavFile(path);
  if (file == nullptr) {
    *error = "cannot create " + path;
    return false;
  }
  if (!startWavWriterOnFile(writer, file, path, sampleRate, channels, bitsPerSample, error)) {
    removeWavFile(path);
    return false;
  }
  writer->ownsPath = true;
  return true;
}

bool startWavWriterOnFile(WavWriter *writer, FILE *file, const std::string &name,
                          int32_t sampleRate, int channels, int bitsPerSample, std::string *error) {
  *writer = WavWriter();
  if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32) {
    *error = "bits per sample must be 16, 24 or 32";
    fclose(file);
    return false;
  }
  if (channels < 1) {
    *error = "no channels to write";
    fclose(file);
    return false;
  }
  writer->path = name;
  writer->ownsPath = false;
  writer->sampleRate = sampleRate;
  writer->channels = channels;
  writer->bitsPerSample = bitsPerSample;
  writer->channelMask = wavChannelMask(channels);
  writer->sourceOfSlot = wavSlotSources(channels);
  writer->file = file;
  /* A pipe cannot seek: its header cannot be filled in afterwards. */
  writer->seekable = isSeekable(file);
  std::vector<unsigned char> head =
      writer->seekable ? wavHeader(*writer, 0) : streamingHeader(*writer);
  writer->blocks.reset(new BlockWriter());
  if (fwrite(head.data(), 1, head.size(), writer->file) != head.size() ||
      !startBlockWriter(writer->blocks.get(), writer->file)) {
    *error = "cannot write " + name;
    abandonWavWriter(writer);
    return false;
  }
  return true;
}

namespace {

bool isIdentityOrder(const std::vector<int> &sourceOfSlot) {
  for (size_t slot = 0; slot < sourceOfSlot.size(); ++slot)
    if (sourceOfSlot[slot] != static_cast<int>(slot)) return false;
  return true;
}

/* Converts frames of host floats (Vorbis order) into the WAV file's
 * sample bytes at out. */
void encodeFrames(const WavWriter &writer, const float *samples, size_t frames,
                  unsigned char *out) {
  const int bytesPerSample = writer.bitsPerSample / 8;
  if (writer.bitsPerSample == 32 && isIdentityOrder(writer.sourceOfSlot)) {
    /* The common case in one pass: float out, channels in place. */
    float *floats = reinterpret_cast<float *>(out);
    const size_t count = frames * writer.channels;
    /* Four at a time: the compiler leaves this loop scalar, and at 60
     * minutes of stereo it is a tenth of the decode's own thread. Times a
     * power of two is exact, so the floats are those of the division. */
    const __m128 toUnitScale = _mm_set1_ps(1.0f / 32768.0f);
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
      _mm_storeu_ps(floats + i, _mm_mul_ps(_mm_loadu_ps(samples + i), toUnitScale));
    for (; i < count; ++i) floats[i] = samples[i] / 32768.0f;
    return;
  }
  for (size_t i = 0; i < frames; ++i) {
    const float *frame = samples + i * writer.channels;
    for (int slot = 0; slot < writer.channels; ++slot) {
      float sample = frame[writer.sourceOfSlot[slot]];
      if (writer.bitsPerSample == 32) {
        float scaled = sample / 32768.0f; /* exact: a power of two */
        memcpy(out, &scaled, 4);
      } else if (writer.bitsPerSample == 24) {
        int32_t value = roundAndClip(static_cast<double>(sample) * 256.0, -8388608.0, 8388607.0);
        out[0] = static_cast<unsigned char>(value);
        out[1] = static_cast<unsigned char>(value >> 8);
        out[2] = static_cast<unsigned char>(value >> 16);
      } else {
        int32_t value = roundAndClip(sample, -32768.0, 32767.0);
        out[0] = static_cast<unsigned char>(value);
        out[1] = static_cast<unsigned char>(value >> 8);
      }
      out += bytesPerSample;
    }
  }
}

} // namespace

bool writeWavFrames(WavWriter *writer, const float *samples, size_t frames, std::string *error) {
  const size_t frameBytes = static_cast<size_t>(writer->channels) * (writer->bitsPerSample / 8);
  while (frames > 0) {
    /* As many whole frames as the writer's current block takes. */
    size_t room = 0;
    unsigned char *out = blockSpace(writer->blocks.get(), frameBytes, &room);
    if (out == nullptr) {
      *error = "cannot write " + writer->path;
      return false;
    }
    size_t piece = room / frameBytes < frames ? room / frameBytes : frames;
    encodeFrames(*writer, samples, piece, out);
    blockFilled(writer->blocks.get(), piece * frameBytes);
    writer->dataBytes += piece * frameBytes;
    samples += piece * writer->channels;
    frames -= piece;
  }
  return true;
}

bool wavIsRf64(const WavWriter &writer) {
  return memcmp(wavHeader(writer, writer.dataBytes).data(), "RF64", 4) == 0;
}

bool finishWavWriter(WavWriter *writer, std::string *error) {
  std::vector<unsigned char> head = wavHeader(*writer, writer->dataBytes);
  /* The samples first, then stdio again for the pad byte and the header. */
  bool ok = flushBlockWriter(writer->blocks.get());
  stopBlockWriter(writer->blocks.get(), false);
  ok = ok && ((writer->dataBytes & 1) == 0 || fputc(0, writer->file) == 0);
  if (writer->seekable)
    ok = ok && fseek(writer->file, 0, SEEK_SET) == 0 &&
         fwrite(head.data(), 1, head.size(), writer->file) == head.size();
  ok = fclose(writer->file) == 0 && ok;
  writer->file = nullptr;
  if (!ok) {
    *error = "cannot write " + writer->path;
    if (writer->ownsPath) removeWavFile(writer->path);
  }
  return ok;
}

void abandonWavWriter(WavWriter *writer) {
  if (writer->blocks != nullptr) stopBlockWriter(writer->blocks.get(), true);
  if (writer->file == nullptr) return;
  fclose(writer->file);
  writer->file = nullptr;
  if (writer->ownsPath) removeWavFile(writer->path);
}
