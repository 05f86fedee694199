#include "wav_reader.h"

#include "file_buffering.h"
#include "large_files.h"
#ifdef _WIN32
#include "input_file.h"
#include "stream_reader.h"
#endif

#include <errno.h>
#include <string.h>

#include <vector>

#include "filter_types.h"

namespace {

/* Format tags of the fmt chunk. */
enum : uint16_t { wavFormatPcm = 1, wavFormatIeeeFloat = 3, wavFormatExtensible = 0xFFFE };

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

/* RIFF keeps chunk sizes in 32 bits; RF64 writes this in their place and
 * the real size in its ds64 chunk. */
const uint32_t rf64SizeInDs64 = 0xFFFFFFFFu;
const int64_t fourGiB = int64_t(1) << 32;

enum {
  chunkHeaderBytes = 8,
  riffHeaderBytes = 12,
  ds64FixedBytes = 28, /* RIFF size, data size, sample count (64 bits each), table length */
  ds64TableEntryBytes = 12,
  maxDs64TableEntries = 16 /* kept; sizes of further table entries are not needed */
};

uint64_t little64(const unsigned char *bytes) {
  return (uint64_t)little32(bytes) | ((uint64_t)little32(bytes + 4) << 32);
}

bool readAt(const WavSource &source, int64_t offset, void *buffer, size_t count) {
  return offset >= 0 && offset + (int64_t)count <= source.size &&
         source.seek(source.context, offset) &&
         source.read(source.context, buffer, count) == (int64_t)count;
}

/* What the ds64 chunk of an RF64 file says: the 64-bit sizes that stand in
 * for 0xFFFFFFFF in the chunk headers. */
struct Ds64Sizes {
  bool present = false;
  uint64_t dataBytes = 0;
  int tableEntries = 0;                       /* entries kept in the two arrays below */
  char tableIds[maxDs64TableEntries][4] = {}; /* chunk ids of the table */
  uint64_t tableSizes[maxDs64TableEntries] = {};
};

bool parseDs64(const unsigned char *body, uint32_t bodyBytes, Ds64Sizes *sizes) {
  if (bodyBytes < ds64FixedBytes) return false;
  sizes->present = true;
  sizes->dataBytes = little64(body + 8);
  uint32_t entries = little32(body + 24);
  uint32_t fit = (bodyBytes - ds64FixedBytes) / ds64TableEntryBytes;
  if (entries > fit) entries = fit;
  if (entries > maxDs64TableEntries) entries = maxDs64TableEntries;
  for (uint32_t i = 0; i < entries; ++i) {
    const unsigned char *entry = body + ds64FixedBytes + i * ds64TableEntryBytes;
    memcpy(sizes->tableIds[i], entry, 4);
    sizes->tableSizes[i] = little64(entry + 4);
  }
  sizes->tableEntries = (int)entries;
  return true;
}

/* A chunk's size: its header's, or in an RF64 file its ds64 entry's. */
uint64_t chunkSize(const unsigned char *header, const Ds64Sizes &ds64) {
  uint32_t size = little32(header + 4);
  if (size != rf64SizeInDs64 || !ds64.present) return size;
  if (memcmp(header, "data", 4) == 0) return ds64.dataBytes;
  for (int i = 0; i < ds64.tableEntries; ++i)
    if (memcmp(header, ds64.tableIds[i], 4) == 0) return ds64.tableSizes[i];
  return size;
}

/* Chunk ids are four printable ASCII characters, the first not a space. */
bool isChunkId(const unsigned char *id) {
  for (int i = 0; i < 4; ++i)
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  return id[0] != ' ';
}

/* Does a chunk header that could be real start at offset: four printable
 * characters and a size that fits in the file? Used only to tell where a
 * data chunk of doubtful size ends. */
bool plausibleChunkAt(const WavSource &source, int64_t offset) {
  unsigned char header[chunkHeaderBytes];
  if (!readAt(source, offset, header, sizeof header) || !isChunkId(header)) return false;
  return offset + chunkHeaderBytes + (int64_t)little32(header + 4) <= source.size;
}

/* Would a data chunk of that many bytes from start end where the file or
 * the next chunk begins (with or without its pad byte)? */
bool dataEndsThere(const WavSource &source, int64_t start, int64_t bytes) {
  int64_t end = start + bytes;
  int64_t padded = end + (bytes & 1);
  if (end == source.size || padded == source.size) return true;
  return plausibleChunkAt(source, padded) || (padded != end && plausibleChunkAt(source, end));
}

/* How far back from the end of the file chunks that follow a data chunk
 * of placeholder size are looked for (a LIST or id3 chunk, a picture). */
enum { trailingChunkSearchBytes = 4 << 20, largestTrailingChunkCount = 64, zeroBlockBytes = 4096 };

/* Do chunks with plausible ids, one after the other, run from offset at
 * of bytes (the last part of a file) exactly to its end? */
bool chunksRunToTheEnd(const std::vector<unsigned char> &bytes, size_t at) {
  for (int count = 0; count < largestTrailingChunkCount; ++count) {
    if (at + chunkHeaderBytes > bytes.size() || !isChunkId(&bytes[at])) return false;
    uint64_t end = at + chunkHeaderBytes + (uint64_t)little32(&bytes[at + 4]);
    uint64_t padded = end + (end - at) % 2;
    if (end == bytes.size() || padded == bytes.size()) return true;
    if (padded > bytes.size()) return false;
    at = (size_t)padded;
  }
  return false;
}

/* Where chunks that a writer added after audio of placeholder size begin,
 * so that the audio ends there; -1 when the audio runs to the end. The
 * first place, a whole number of frames from start (or one pad byte more),
 * from which plausible chunks run exactly to the end of the file. */
int64_t trailingChunksStart(const WavSource &source, int64_t start, int frameBytes) {
  int64_t available = source.size - start;
  int64_t window =
      available < trailingChunkSearchBytes ? available : (int64_t)trailingChunkSearchBytes;
  if (window < chunkHeaderBytes || frameBytes <= 0) return -1;
  std::vector<unsigned char> bytes((size_t)window);
  int64_t windowStart = source.size - window;
  if (!readAt(source, windowStart, bytes.data(), bytes.size())) return -1;
  /* Silence is where the audio of most such files ends and what a file of
   * placeholder size is padded with: no chunk id begins with a zero byte,
   * so a run of zero blocks is passed over whole. */
  static const unsigned char zeroBlock[zeroBlockBytes] = {};
  for (size_t i = 0; i + chunkHeaderBytes <= bytes.size(); ++i) {
    while (i + zeroBlockBytes <= bytes.size() && memcmp(&bytes[i], zeroBlock, zeroBlockBytes) == 0)
      i += zeroBlockBytes;
    if (i + chunkHeaderBytes > bytes.size()) break;
    int64_t audioBytes = windowStart + (int64_t)i - start;
    bool wholeFrames = audioBytes % frameBytes == 0;
    bool afterPadByte =
        audioBytes % 2 == 0 && (audioBytes - 1) % frameBytes == 0 && frameBytes % 2 == 1;
    if ((wholeFrames || afterPadByte) && chunksRunToTheEnd(bytes, i))
      return windowStart + (int64_t)i;
  }
  return -1;
}

/* The bytes of a plain RIFF data chunk that starts at start and states
 * stated bytes, with *warning when that is not what the file holds.
 *
 * - A size that fits (the file or another chunk follows) is the size.
 * - 0 and 0xFFFFFFFF are what writers leave when they stream and never
 *   come back: when the data chunk is the last, it runs to the end.
 * - A 32-bit size that wrapped past 4 GiB: the file holds the stated size
 *   plus a multiple of 4 GiB, up to its end or the next chunk.
 * - A file cut short holds less than stated: what is there is read. */
int64_t plainDataBytes(const WavSource &source, int64_t start, uint32_t stated, int frameBytes,
                       std::string *warning) {
  int64_t available = source.size - start;
  if (dataEndsThere(source, start, stated)) return stated;
  int64_t fittingWrap = 0, largestWrap = 0;
  for (int64_t wrapped = (int64_t)stated + fourGiB; wrapped <= available; wrapped += fourGiB) {
    largestWrap = wrapped;
    if (dataEndsThere(source, start, wrapped)) {
      fittingWrap = wrapped;
      break;
    }
  }
  bool placeholder = stated == 0 || stated == 0xFFFFFFFFu;
  if (fittingWrap == 0 && placeholder) {
    /* A writer that never came back to the size, but added a chunk after
     * the audio: those bytes are no sound (a click if they were taken). */
    int64_t chunks = trailingChunksStart(source, start, frameBytes);
    if (chunks < 0) return available;
    unsigned char id[4];
    readAt(source, chunks, id, sizeof id);
    int64_t bytes = chunks - start;
    if (bytes % frameBytes != 0) bytes -= 1; /* the pad byte after odd audio */
    *warning = "the data chunk's size is " + std::to_string(stated) +
               " (a placeholder its writer never filled in) and a '" + std::string(id, id + 4) +
               "' chunk follows the audio: reading the " + std::to_string(bytes) +
               " bytes before that chunk as audio";
    return bytes;
  }
  if (fittingWrap > 0 || largestWrap > 0) {
    int64_t bytes = fittingWrap > 0 ? fittingWrap : largestWrap;
    *warning = "the data chunk's 32-bit size (" + std::to_string(stated) +
               " bytes) wrapped past 4 GiB; reading " + std::to_string(bytes) + " bytes";
    return bytes;
  }
  if ((int64_t)stated > available) {
    *warning = "the file is truncated: its data chunk claims " + std::to_string(stated) +
               " bytes and holds " + std::to_string(available);
    return available;
  }
  return stated;
}

/* Reads the fmt chunk's body (at most extensibleFmtSize bytes of it). */
bool readFormatChunk(const WavSource &source, int64_t bodyStart, uint64_t size, WavFormat *format,
                     std::string *error) {
  unsigned char fmt[extensibleFmtSize] = {0};
  size_t kept = size < sizeof fmt ? (size_t)size : sizeof fmt;
  if (!readAt(source, bodyStart, fmt, kept)) {
    *error = "broken WAV file: fmt chunk cut short";
    return false;
  }
  return parseFormat(fmt, size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)size, format, error);
}

/* Is there a fmt chunk among the chunks from at to the end of the file? */
bool fmtChunkFollows(const WavSource &source, int64_t at) {
  unsigned char header[chunkHeaderBytes];
  while (at >= 0 && readAt(source, at, header, sizeof header) && isChunkId(header)) {
    if (memcmp(header, "fmt ", 4) == 0) return true;
    uint32_t size = little32(header + 4);
    at += chunkHeaderBytes + (int64_t)size + (int64_t)(size & 1);
  }
  return false;
}

} // namespace

bool openWavSource(const WavSource &source, WavReader *reader, std::string *error) {
  *reader = WavReader();
  unsigned char riff[riffHeaderBytes];
  if (!readAt(source, 0, riff, sizeof riff) || memcmp(riff + 8, "WAVE", 4) != 0 ||
      (memcmp(riff, "RIFF", 4) != 0 && memcmp(riff, "RF64", 4) != 0 &&
       memcmp(riff, "BW64", 4) != 0)) {
    *error = "not a WAV file (no RIFF/WAVE or RF64/WAVE header)";
    return false;
  }
  const bool rf64 = memcmp(riff, "RIFF", 4) != 0;
  WavFormat format;
  Ds64Sizes ds64;
  bool haveFormat = false;
  int64_t at = riffHeaderBytes;
  bool afterOddChunk = false; /* the chunk before at had an odd size */
  for (;;) {
    unsigned char header[chunkHeaderBytes];
    if (!readAt(source, at, header, sizeof header)) {
      *error = haveFormat ? "broken WAV file: no data chunk" : "broken WAV file: no fmt chunk";
      return false;
    }
    /* Some writers leave out the pad byte after an odd chunk. Anything
     * else that is not a chunk id means the walk has lost its way (and a
     * run of zeros would otherwise be walked 8 bytes at a time). */
    if (!isChunkId(header) && afterOddChunk && readAt(source, at - 1, header, sizeof header) &&
        isChunkId(header)) {
      at -= 1;
    } else if (!isChunkId(header)) {
      *error = "broken WAV file: no chunk at byte " + std::to_string(at) +
               (haveFormat ? " (no data chunk found)" : " (no fmt chunk found)");
      return false;
    }
    const int64_t body = at + chunkHeaderBytes;
    uint64_t size = chunkSize(header, ds64);
    if (rf64 && memcmp(header, "ds64", 4) == 0) {
      unsigned char fixed[ds64FixedBytes + maxDs64TableEntries * ds64TableEntryBytes];
      size_t kept = size < sizeof fixed ? (size_t)size : sizeof fixed;
      if (!readAt(source, body, fixed, kept) || !parseDs64(fixed, (uint32_t)kept, &ds64)) {
        *error = "broken RF64 file: ds64 chunk cut short";
        return false;
      }
    } else if (memcmp(header, "fmt ", 4) == 0) {
      if (!readFormatChunk(source, body, size, &format, error)) return false;
      haveFormat = true;
    } else if (memcmp(header, "data", 4) == 0) {
      if (!haveFormat) {
        /* A stream cannot be looked ahead in; a file says whether a fmt
         * chunk comes later at all. */
        *error = source.forwardOnly ? "broken WAV file: no fmt chunk before the data chunk"
                 : fmtChunkFollows(source, body + (int64_t)size + (int64_t)(size & 1))
                     ? "broken WAV file: data chunk before the fmt chunk"
                     : "broken WAV file: no fmt chunk";
        return false;
      }
      int64_t available = source.size - body;
      int64_t dataBytes = 0;
      if (rf64 && little32(header + 4) == rf64SizeInDs64) {
        if (!ds64.present) {
          *error = "broken RF64 file: no ds64 chunk before the data chunk";
          return false;
        }
        if (size == 0) {
          /* A writer that streams cannot come back to fill in ds64 either:
           * its 0 is a placeholder, like RIFF's, and the data runs to the end. */
          dataBytes = available;
          reader->dataRunsToTheEnd = true;
        } else {
          dataBytes = size > (uint64_t)available ? available : (int64_t)size;
        }
        if (size > (uint64_t)available)
          reader->warning = "the file is truncated: its ds64 chunk claims " + std::to_string(size) +
                            " bytes of data and the file holds " + std::to_string(available);
      } else if (source.forwardOnly) {
        /* A stream cannot be looked ahead in: a placeholder runs to its
         * end, any other size is taken as stated (a short stream ends the
         * reading early). */
        uint32_t stated = little32(header + 4);
        bool placeholder = stated == 0 || stated == 0xFFFFFFFFu;
        dataBytes = placeholder ? available : (int64_t)stated;
        reader->dataRunsToTheEnd = placeholder;
      } else {
        dataBytes =
            plainDataBytes(source, body, little32(header + 4), format.frameBytes, &reader->warning);
      }
      if (!source.seek(source.context, body)) {
        *error = "cannot read the file";
        return false;
      }
      format.frameCount = dataBytes / format.frameBytes;
      reader->source = source;
      reader->format = format;
      reader->framesLeft = format.frameCount;
      reader->rf64 = rf64 && ds64.present;
      return true;
    }
    /* Sizes past the end of the file end the walk at the next read. */
    int64_t room = source.size - body;
    if (size > (uint64_t)room) size = (uint64_t)room;
    at = body + (int64_t)size + (int64_t)(size & 1);
    afterOddChunk = (size & 1) != 0;
  }
}

namespace {

int64_t readFromFile(void *context, void *buffer, size_t count) {
  FILE *file = static_cast<FILE *>(context);
  size_t got = fread(buffer, 1, count, file);
  if (got != count && ferror(file)) return -1;
  return (int64_t)got;
}

bool seekInFile(void *context, int64_t offset) {
  return seekFileTo(static_cast<FILE *>(context), offset);
}

} // namespace

bool wavSourceOfFile(FILE *file, WavSource *source) {
  *source = WavSource();
  int64_t size = sizeOfFile(file);
  if (size < 0) return false;
  source->context = file;
  source->read = readFromFile;
  source->seek = seekInFile;
  source->size = size;
  return true;
}

namespace {

/* The stream's next bytes, through its reader when it has one. */
int64_t readStreamBytes(ForwardStream *stream, void *buffer, size_t count) {
#ifdef _WIN32
  if (stream->reader != nullptr) return readFromStreamReader(stream->reader, buffer, count);
#endif
  return readFromFile(stream->file, buffer, count);
}

/* The position of a stream is counted as it is read: a pipe cannot tell. */
int64_t readFromStream(void *context, void *buffer, size_t count) {
  ForwardStream *stream = static_cast<ForwardStream *>(context);
  int64_t got = readStreamBytes(stream, buffer, count);
  if (got > 0) stream->position += got;
  return got;
}

/* Seeks forward by reading and dropping; back is impossible. */
bool seekInStream(void *context, int64_t offset) {
  ForwardStream *stream = static_cast<ForwardStream *>(context);
  unsigned char scrap[4096];
  while (stream->position < offset) {
    int64_t left = offset - stream->position;
    size_t step = left > (int64_t)sizeof scrap ? sizeof scrap : (size_t)left;
    if (readFromStream(stream, scrap, step) != (int64_t)step) return false;
  }
  return stream->position == offset;
}

} // namespace

WavSource wavSourceOfStream(ForwardStream *stream) {
  WavSource source;
  source.context = stream;
  source.read = readFromStream;
  source.seek = seekInStream;
  source.size = INT64_MAX / 2;
  source.forwardOnly = true;
  return source;
}

namespace {

/* A stream of openWavReaderOnFile's, its reader ended (null does nothing). */
void deleteForwardStream(ForwardStream *stream) {
  if (stream == nullptr) return;
#ifdef _WIN32
  if (stream->reader != nullptr) endStreamReader(stream->reader);
  delete stream->reader;
#endif
  delete stream;
}

} // namespace

bool openWavReader(const std::string &path, WavReader *reader, std::string *error) {
  *reader = WavReader();
#ifdef _WIN32
  FileIdentity identity;
  FILE *file = openInputFile(path, &identity, error);
  if (file == nullptr) return false;
#else
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open the file: " + std::string(strerror(errno));
    return false;
  }
#endif
  return openWavReaderOnFile(file, reader, error);
}

bool openWavReaderOnFile(FILE *file, WavReader *reader, std::string *error) {
  *reader = WavReader();
  useLargeFileBuffer(file);
  ForwardStream *stream = nullptr;
  WavSource source;
  if (isSeekable(file)) {
    if (!wavSourceOfFile(file, &source)) {
      fclose(file);
      *error = "cannot read the file";
      return false;
    }
  } else {
    stream = new ForwardStream();
    stream->file = file;
#ifdef _WIN32
    stream->reader = new StreamReader();
    if (!startStreamReader(file, stream->reader, error)) {
      delete stream->reader;
      delete stream;
      fclose(file);
      return false;
    }
#endif
    source = wavSourceOfStream(stream);
  }
  if (!openWavSource(source, reader, error)) {
    fclose(file);
    deleteForwardStream(stream);
    *reader = WavReader();
    return false;
  }
  reader->file = file;
  reader->stream = stream;
  return true;
}

int64_t readWavFrames(WavReader *reader, void *buffer, int64_t maxFrames) {
  int64_t wanted = maxFrames < reader->framesLeft ? maxFrames : reader->framesLeft;
  if (wanted <= 0) return 0;
  size_t bytes = (size_t)(wanted * reader->format.frameBytes);
  int64_t got = reader->source.read(reader->source.context, buffer, bytes);
  if (got < 0) return -1;
  reader->dataBytesRead += got;
  /* A file that holds less than it did at the open was cut by another
   * program while it was read: what was read is what it now holds. */
  if (got < (int64_t)bytes && !reader->source.forwardOnly) {
    int64_t framesRead = reader->dataBytesRead / reader->format.frameBytes;
    std::string shrank =
        "the file shrank while it was read (another program cut it): its data chunk held " +
        std::to_string(reader->format.frameCount) + " frames when it was opened, and only " +
        std::to_string(framesRead) + " could be read: the output holds those";
    reader->warning += (reader->warning.empty() ? "" : "; ") + shrank;
  }
  /* A file's shortfall is known from its size at the open; a stream's
   * only now. */
  if (got < (int64_t)bytes && reader->source.forwardOnly && !reader->dataRunsToTheEnd &&
      reader->warning.empty())
    reader->warning = "the file is truncated: its data chunk claims " +
                      std::to_string(reader->format.frameCount * reader->format.frameBytes) +
                      " bytes and holds " + std::to_string(reader->dataBytesRead);
  int64_t frames = got / reader->format.frameBytes;
  reader->framesLeft = frames < wanted ? 0 : reader->framesLeft - frames;
  return frames;
}

void closeWavReader(WavReader *reader) {
  if (reader->file != nullptr) fclose(reader->file);
  deleteForwardStream(reader->stream);
  *reader = WavReader();
}

int hostBitsOfWavEncoding(WavEncoding encoding) {
  switch (encoding) {
  case wavPcm8: return hostSampleBits8;
  case wavPcm16: return hostSampleBits16;
  case wavPcm24: return hostSampleBits24;
  default: return hostSampleBitsFloat;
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
  default: /* 8 and 16 bit are already the host's encodings */ return;
  }
}
