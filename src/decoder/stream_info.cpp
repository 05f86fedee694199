/*
 * The format probe (FilterUnderstandsFormat) and the file information of an
 * open reader (FilterGetFileSize, FilterOptionsString).
 *
 * The probe answers from a path in two stages: a look through a Win32 handle
 * for the capture pattern where the reader's open looks for the first page
 * turns away anything that is not Ogg at all, then the reader's own open
 * (of every codec) over a Win32 handle decides. It keeps nothing and leaves
 * no file open whatever the outcome.
 *
 * The information calls only read what the library learned when the reader
 * opened the file; they neither read the file nor move the decoding position,
 * and wait for nothing: while threads decode the file, the reader's own
 * pipeline is left as the open left it, and the description answers for
 * the link the host is reading, which the reader keeps.
 */
#include "decoder/stream_info.h"

#include <string.h>

#include <vorbis/vorbisfile.h>

#include "decoder/capture_search.h"
#include "decoder/sources/audio_source.h"
#include "decoder/ogg_reader.h"
#include "host/entry_points.h"
#include "host/float_state.h"

namespace {

/* Bytes of one delivered sample. */
enum { bytesPerSample = readerBitsPerSample / 8 };

/* Bytes per bit, for turning the delivered bits into bytes. */
const double bytesPerBit = 0.125;

/* 2^31: the first size that a 32-bit signed result cannot hold. */
const double firstUnreportableSize = 2147483648.0;

/* The host's text buffer is taken to hold this many bytes, the terminating
 * zero included (the most wsprintfA ever writes). */
enum { descriptionCapacity = 1024 };

/* The first stage: true when the file opens for reading and the capture
 * pattern begins where the reader's open looks for the first page
 * (capture_search.h). */
bool capturePatternWhereTheOpenLooks(const char *path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool found = capturePatternWithinOpenSearch(file);
  CloseHandle(file);
  return found;
}

/* The second stage: 1 when the reader's own open takes the file, opened
 * exactly as OpenFilterInput opens it and with the same test of its first
 * link, so the two always agree. */
int32_t sourceOpens(const char *path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  /* Owned by this call; large (a step's buffers), so not on the stack. */
  AudioSource *probe = static_cast<AudioSource *>(LocalAlloc(LMEM_ZEROINIT, sizeof(AudioSource)));
  if (probe == nullptr) {
    CloseHandle(file);
    return 0;
  }
  if (!openSource(probe, file)) {
    CloseHandle(file);
    LocalFree(probe);
    return 0;
  }
  SourceLinkInfo first = sourceLinkInfo(probe, 0);
  closeSource(probe); /* also closes the file */
  LocalFree(probe);
  return first.present && first.rate > 0 && first.channels > 0 ? 1 : 0;
}

/* The decoded size in the module's own floating-point environment, so the
 * host's rounding mode cannot change it. Every link is delivered at the rate
 * and in the channel count reported at open (a link at another rate is
 * resampled), so those, not the current link's, turn the duration of all
 * links into bytes: the answer is the same before and after reading passes
 * into a later link. Opus and FLAC know their frames exactly; Vorbis gives
 * a duration. */
int32_t decodedSizeOf(OggReader *reader) {
  DecodePipeline *pipeline = &reader->pipeline;
  int64_t frames = sourceTotalFrames(&pipeline->source);
  if (frames >= 0) return decodedSizeOfFrames(frames, pipeline->channels);
  double seconds = sourceSeconds(&pipeline->source);
  if (seconds < 0.0) return 0;
  return decodedSizeOfDuration(seconds, pipeline->rate, pipeline->channels);
}

} // namespace

int32_t decodedSizeOfDuration(double seconds, int32_t rate, int32_t channels) {
  double bytes = static_cast<double>(rate) * seconds * static_cast<double>(channels) *
                 static_cast<double>(readerBitsPerSample) * bytesPerBit;
  /* Written so that not-a-number fails the test too. */
  if (!(bytes >= 0.0)) return 0;
  if (bytes >= firstUnreportableSize) return decodedSizeLimit;
  return static_cast<int32_t>(bytes);
}

int32_t decodedSizeOfFrames(int64_t frames, int32_t channels) {
  if (frames < 0 || channels <= 0) return 0;
  /* A count that would overflow the product is over the limit anyway. */
  if (frames > decodedSizeLimit) return decodedSizeLimit;
  int64_t bytes = frames * channels * bytesPerSample;
  return bytes > decodedSizeLimit ? decodedSizeLimit : static_cast<int32_t>(bytes);
}

int32_t kbpsOfAverageBitrate(int64_t fileBytes, int64_t frames, int32_t rate) {
  /* Bounds that keep 2 x bytes x 8 x rate and 2 x frames x 1000 within 64
   * bits: 256 GiB, rates below 2^20 Hz (FLAC's largest) and 2^52 frames
   * (thousands of years); nothing beyond them is a file. */
  const int64_t largestBytes = INT64_C(1) << 38;
  const int64_t largestFrames = INT64_C(1) << 52;
  const int32_t largestRate = (1 << 20) - 1;
  if (frames <= 0 || rate <= 0 || fileBytes <= 0) return 0;
  if (fileBytes > largestBytes || frames > largestFrames || rate > largestRate) return 0;
  int64_t numerator = fileBytes * 8 * rate;
  int64_t denominator = frames * 1000;
  int64_t kbps = (2 * numerator + denominator) / (2 * denominator);
  return kbps > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(kbps);
}

int32_t kbpsOfNominalBitrate(int32_t bitsPerSecond) {
  /* 64 bits hold the sum for every input; the quotient always fits 32. */
  int64_t rounded = (static_cast<int64_t>(bitsPerSecond) + 500) / 1000;
  return static_cast<int32_t>(rounded);
}

extern "C" int32_t WINAPI FilterUnderstandsFormat(const char *path) {
  if (path == nullptr || path[0] == 0) return 0;
  if (!capturePatternWhereTheOpenLooks(path)) return 0;
  /* The libraries' header set-up may compute in floating point. */
  return inModuleFloatState([&] { return sourceOpens(path); });
}

extern "C" int32_t WINAPI FilterGetFileSize(OggReader *reader) {
  return inModuleFloatState([&] { return decodedSizeOf(reader); });
}

namespace {

void describe(OggReader *reader, char *text) {
  /* The link the host is reading, however the reader decodes. */
  AudioSource *source = &reader->pipeline.source;
  SourceLinkInfo info = sourceLinkInfo(source, readerLink(reader));
  text[0] = 0;
  if (!info.present) return;
  /* The two fixed lines first, then the vendor text, which comes from the
   * file and may be of any length, copied only as far as the buffer goes.
   * The result equals one wsprintfA of the whole format whenever that fits. */
  /* Vorbis: the header's nominal bitrate. A nominal bitrate below -1499
   * gives a negative quotient, which %u shows as its 32-bit pattern (-1 as
   * 4294967295), as the format always has. Opus and FLAC headers carry
   * none: the file's size over its duration. */
  int32_t kbps = info.nominalBitrateKnown
                     ? kbpsOfNominalBitrate(info.nominalBitrate)
                     : kbpsOfAverageBitrate(reader->fileBytes, sourceTotalFrames(source),
                                            reader->pipeline.rate);
  int prefixLength = wsprintfA(text, "%s\nAverage bitrate: %u kbps\n", info.formatName,
                               static_cast<unsigned>(kbps));
  lstrcpynA(text + prefixLength, info.vendor, descriptionCapacity - prefixLength);
}

} // namespace

extern "C" int32_t WINAPI FilterOptionsString(OggReader *reader, char *text) {
  describe(reader, text);
  return 0;
}
