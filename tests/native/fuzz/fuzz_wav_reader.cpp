/*
 * The host's WAV reader (tools/hostlib/wav_reader.cpp): the input is a WAV
 * file. Opened from memory and from a file on disk, it must give the same
 * answer; an opened file has a format the host can take, a data chunk
 * inside the file, and reads back exactly its frames, those bytes of the
 * file, in reads of changing sizes. The same bytes as the start of a file
 * longer by a multiple of 4 GiB (zeros after them) must open or be refused
 * alike without reading past the end; only the header is parsed there.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "wav_reader.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

/* The input, followed by extraZeros zero bytes. */
struct MemoryFile {
  const uint8_t *data = nullptr;
  int64_t held = 0; /* bytes of data */
  int64_t size = 0; /* held plus the zeros after them */
  int64_t position = 0;
};

int64_t readMemory(void *context, void *buffer, size_t count) {
  MemoryFile *file = static_cast<MemoryFile *>(context);
  require(file->position >= 0);
  int64_t left = file->size - file->position;
  int64_t bytes = left < (int64_t)count ? (left > 0 ? left : 0) : (int64_t)count;
  unsigned char *out = static_cast<unsigned char *>(buffer);
  /* The held bytes, then zeros: two block copies, not a test per byte (a
   * reader that looks through the end of a file of GiBs reads MiBs). */
  int64_t fromData = file->held - file->position;
  if (fromData < 0) fromData = 0;
  if (fromData > bytes) fromData = bytes;
  if (fromData > 0) memcpy(out, file->data + file->position, static_cast<size_t>(fromData));
  memset(out + fromData, 0, static_cast<size_t>(bytes - fromData));
  file->position += bytes;
  return bytes;
}

bool seekMemory(void *context, int64_t offset) {
  MemoryFile *file = static_cast<MemoryFile *>(context);
  if (offset < 0) return false;
  file->position = offset;
  return true;
}

WavSource sourceOf(MemoryFile *file) {
  WavSource source;
  source.context = file;
  source.read = readMemory;
  source.seek = seekMemory;
  source.size = file->size;
  return source;
}

void checkFormat(const WavReader &reader, int64_t fileSize) {
  const WavFormat &format = reader.format;
  require(format.channels == 1 || format.channels == 2);
  require(format.bitsPerSample == 8 || format.bitsPerSample == 16 || format.bitsPerSample == 24 ||
          format.bitsPerSample == 32);
  require(format.frameBytes == format.channels * format.bitsPerSample / 8);
  require(format.sampleRate > 0);
  require(format.frameCount >= 0 && format.frameCount * format.frameBytes <= fileSize);
  require(reader.framesLeft == format.frameCount);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MemoryFile memory;
  memory.data = data;
  memory.held = memory.size = (int64_t)size;
  WavReader fromMemory;
  std::string memoryError;
  bool memoryOpened = openWavSource(sourceOf(&memory), &fromMemory, &memoryError);

  WavReader fromFile;
  std::string fileError;
  bool fileOpened = openWavReader(writeFuzzInputFile(data, size), &fromFile, &fileError);
  require(fileOpened == memoryOpened);
  if (!memoryOpened) {
    require(!memoryError.empty() && fileError == memoryError);
  } else {
    checkFormat(fromMemory, (int64_t)size);
    require(fromFile.format.frameCount == fromMemory.format.frameCount);
    require(fromFile.warning == fromMemory.warning && fromFile.rf64 == fromMemory.rf64);
    /* Where the samples start: the data are the file's last bytes or lie
     * before them. */
    int64_t dataStart = memory.position;
    const WavFormat &format = fromMemory.format;
    require(dataStart + format.frameCount * format.frameBytes <= (int64_t)size);

    int64_t total = 0;
    for (int64_t step = 1; total < format.frameCount || step == 1; step = step * 3 + 1) {
      std::vector<unsigned char> block((size_t)(step * format.frameBytes));
      int64_t got = readWavFrames(&fromMemory, block.data(), step);
      require(got >= 0 && got <= step);
      std::vector<unsigned char> same((size_t)(step * format.frameBytes));
      require(readWavFrames(&fromFile, same.data(), step) == got);
      require(memcmp(block.data(), same.data(), (size_t)(got * format.frameBytes)) == 0);
      require(memcmp(block.data(), data + dataStart + total * format.frameBytes,
                     (size_t)(got * format.frameBytes)) == 0);
      convertWavToHostSamples(format.encoding, block.data(), got * format.channels);
      total += got;
      if (got < step) break;
    }
    require(total == format.frameCount);
  }
  closeWavReader(&fromMemory);
  closeWavReader(&fromFile);

  /* The same bytes at the start of a file 4 or 8 GiB longer. */
  int64_t extra = (int64_t)(size > 0 ? 1 + data[size - 1] % 2 : 1) << 32;
  MemoryFile longer;
  longer.data = data;
  longer.held = (int64_t)size;
  longer.size = (int64_t)size + extra;
  WavReader fromLonger;
  std::string longerError;
  if (openWavSource(sourceOf(&longer), &fromLonger, &longerError)) {
    checkFormat(fromLonger, longer.size);
    require(longer.position + fromLonger.format.frameCount * fromLonger.format.frameBytes <=
            longer.size);
  } else {
    require(!longerError.empty());
  }
  closeWavReader(&fromLonger);
  return 0;
}
