/*
 * The reader on any bytes: open, reads of fuzzer-chosen sizes with the size
 * and description queries between them, close. Besides the sanitizers it
 * checks what must hold for every file:
 *  - a failed open leaves no handle and no block behind;
 *  - a read returns 0 .. the count asked and writes nothing past it;
 *  - the bytes delivered do not depend on the read sizes: reading the same
 *    file again in whole chunks gives the same byte stream;
 *  - the description is one terminated text within 1024 bytes, empty or
 *    starting with the format name;
 *  - close releases everything (handles, blocks, the worker thread and its
 *    hold on the module), so the file can be opened again at once;
 *  - decoding on several threads (workers forced, small segments) gives
 *    the bytes, sizes and descriptions of the host's thread alone.
 * The last 16 bytes of the input choose the read sizes; the rest is the file.
 */
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "decoder/parallel/parallel_decode.h"

#include "fuzz_input_file.h"
#include "host/entry_points.h"
#include "win32_shim_control.h"

namespace {

enum { controlBytes = 16, streamByteLimit = 1 << 20, guardBytes = 64, textCapacity = 1024 };
const unsigned char guardByte = 0xA5;

/* Workers forced for the comparison, and segments as short as the decoder
 * takes, so that inputs of a few thousand frames have several. */
enum { parallelWorkers = 3, parallelSegmentFrames = 2048 };

void require(bool condition) {
  if (!condition) abort();
}

/* Sizes that cut floats, frames and decode steps in every way. */
int32_t readSizeOf(unsigned char choice) {
  static const int32_t sizes[16] = {0,    1,    3,    4,    6,    7,     8,     13,
                                    4095, 4096, 4097, 8192, 8193, 16384, 32768, 65536};
  return choice < 16 ? sizes[choice] : (int32_t)choice * 37;
}

/* Reads through the handle with the given sizes, cycling, until the stream
 * has ended (two empty reads in a row) or byteLimit bytes have come. */
std::vector<unsigned char> readStream(OggReader *reader, const unsigned char *control,
                                      size_t controlSize, bool withQueries, size_t byteLimit,
                                      std::vector<std::string> *answers = nullptr) {
  std::vector<unsigned char> stream;
  std::vector<unsigned char> buffer;
  char text[textCapacity + guardBytes];
  int emptyReads = 0;
  for (size_t call = 0; stream.size() < byteLimit && emptyReads < 2 && call < 4096; ++call) {
    unsigned char choice = control[call % controlSize];
    int32_t wanted = readSizeOf(choice);
    if ((size_t)wanted > byteLimit - stream.size()) wanted = (int32_t)(byteLimit - stream.size());
    if (withQueries && (choice & 0x10)) {
      int32_t size = FilterGetFileSize(reader);
      memset(text, guardByte, sizeof text);
      require(FilterOptionsString(reader, text) == 0);
      require(memchr(text, 0, textCapacity) != nullptr);
      for (size_t i = textCapacity; i < sizeof text; ++i)
        require((unsigned char)text[i] == guardByte);
      require(text[0] == 0 || strncmp(text, "Ogg Vorbis\nAverage bitrate: ", 28) == 0 ||
              strncmp(text, "Ogg Opus\nAverage bitrate: ", 26) == 0 ||
              strncmp(text, "FLAC in Ogg\nAverage bitrate: ", 29) == 0);
      if (answers != nullptr) answers->push_back(std::to_string(size) + " " + text);
    }
    buffer.assign((size_t)wanted + guardBytes, guardByte);
    int32_t got = ReadFilterInput(reader, buffer.data(), wanted);
    require(got >= 0 && got <= wanted);
    for (size_t i = (size_t)wanted; i < buffer.size(); ++i) require(buffer[i] == guardByte);
    if (wanted > 0) emptyReads = got == 0 ? emptyReads + 1 : 0;
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + got);
  }
  return stream;
}

struct OpenedReader {
  OggReader *reader;
  int32_t rate;
  uint16_t bits;
  uint16_t channels;
  int32_t chunk;
};

OpenedReader openReader(const char *path) {
  OpenedReader opened = {nullptr, -7, 7, 7, -7};
  opened.reader =
      OpenFilterInput(path, &opened.rate, &opened.bits, &opened.channels, 0, &opened.chunk);
  if (opened.reader == nullptr) {
    // Outputs untouched, nothing left behind.
    require(opened.rate == -7 && opened.bits == 7 && opened.channels == 7 && opened.chunk == -7);
  } else {
    require(opened.bits == 32 && opened.chunk == 8192 && opened.channels >= 1);
  }
  return opened;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const unsigned char defaultControl[controlBytes] = {11,   6, 1, 9,  0x13, 3, 10, 7,
                                                             0x1c, 2, 5, 12, 0x18, 4, 8,  13};
  const unsigned char *control = defaultControl;
  size_t fileSize = size;
  if (size >= controlBytes) {
    control = data + size - controlBytes;
    fileSize = size - controlBytes;
  }
  const char *path = writeFuzzInputFile(data, fileSize);
  int handlesBefore = shimOpenHandleCount();
  long blocksBefore = shimLiveLocalBlocks();
  require(shimRunningThreadCount() == 0 && shimModuleReferences() == 0);

  /* The host's thread alone first: one processor, no workers. */
  shimSetProcessorCount(1);
  OpenedReader first = openReader(path);
  if (first.reader == nullptr) {
    shimSetProcessorCount(0);
    require(shimOpenHandleCount() == handlesBefore && shimLiveLocalBlocks() == blocksBefore);
    return 0;
  }
  // While the reader holds the file nobody else may open it.
  require(FilterUnderstandsFormat(path) == 0);
  std::vector<std::string> answers;
  std::vector<unsigned char> chosen =
      readStream(first.reader, control, controlBytes, true, streamByteLimit, &answers);
  require(CloseFilterInput(first.reader) == 0);
  shimSetProcessorCount(0);
  require(shimOpenHandleCount() == handlesBefore && shimLiveLocalBlocks() == blocksBefore);
  require(shimRunningThreadCount() == 0 && shimModuleReferences() == 0);

  /* The second reading, in whole chunks, stops where the first did: no
   * byte past that would be compared. */
  static const unsigned char wholeChunks[1] = {11};
  OpenedReader second = openReader(path);
  require(second.reader != nullptr);
  require(second.rate == first.rate && second.channels == first.channels);
  std::vector<unsigned char> whole =
      readStream(second.reader, wholeChunks, 1, false, chosen.size());
  require(CloseFilterInput(second.reader) == 0);
  require(shimOpenHandleCount() == handlesBefore && shimLiveLocalBlocks() == blocksBefore);
  require(shimRunningThreadCount() == 0 && shimModuleReferences() == 0);
  require(shimBadCloseCount() == 0);

  size_t common = chosen.size() < whole.size() ? chosen.size() : whole.size();
  require(common == 0 || memcmp(chosen.data(), whole.data(), common) == 0);

  /* Several threads: the same requests and queries, the same answers. */
  setParallelDecodeForTesting(parallelWorkers, parallelSegmentFrames);
  OpenedReader parallel = openReader(path);
  require(parallel.reader != nullptr);
  std::vector<std::string> parallelAnswers;
  std::vector<unsigned char> threaded =
      readStream(parallel.reader, control, controlBytes, true, streamByteLimit, &parallelAnswers);
  require(CloseFilterInput(parallel.reader) == 0);
  setParallelDecodeForTesting(0, 0);
  require(threaded == chosen);
  require(parallelAnswers == answers);
  require(shimOpenHandleCount() == handlesBefore && shimLiveLocalBlocks() == blocksBefore);
  require(shimRunningThreadCount() == 0 && shimModuleReferences() == 0);
  return 0;
}
