/*
 * The format probe (FilterUnderstandsFormat) and the file information of an
 * open reader (FilterGetFileSize, FilterOptionsString).
 *
 * The probe answers from a path in two stages: a look through a Win32 handle
 * for the capture pattern where the library's open would look for the first
 * page turns away anything that is not Ogg at all, then a complete open by
 * libvorbisfile over a standard-I/O stream decides. It keeps nothing
 * and leaves no file open whatever the outcome.
 *
 * The information calls only read what the library learned when the reader
 * opened the file; they neither read the file nor move the decoding position.
 * A worker may be decoding the same file ahead of the host: they hold it
 * off while they read.
 */
#include "decoder/stream_info.h"

#include <stdio.h>
#include <string.h>

#include <vorbis/vorbisfile.h>

#include "decoder/capture_search.h"
#include "decoder/ogg_reader.h"
#include "decoder/win32_callbacks.h"
#include "host/entry_points.h"
#include "host/float_state.h"

namespace {

/* The link argument that names the current link; for ov_time_total, all
 * links. */
enum { currentLink = -1, allLinks = -1 };

/* Bytes per bit, for turning the delivered bits into bytes. */
const double bytesPerBit = 0.125;

/* 2^31: the first size that a 32-bit signed result cannot hold. */
const double firstUnreportableSize = 2147483648.0;

/* The host's text buffer is taken to hold this many bytes, the terminating
 * zero included (the most wsprintfA ever writes). */
enum { descriptionCapacity = 1024 };

size_t readStdioStream(void *destination, size_t itemSize, size_t itemCount, void *stream) {
  return fread(destination, itemSize, itemCount, static_cast<FILE *>(stream));
}

int closeStdioStream(void *stream) { return fclose(static_cast<FILE *>(stream)); }

/* A standard-I/O stream read front to back, with no seek and no tell, so the
 * library takes it for an unseekable stream and reads only the headers. For
 * the files that the reader opens the same way: those whose length the C
 * runtime's 32-bit positions cannot hold. */
const ov_callbacks stdioStreamCallbacks = {readStdioStream, nullptr, closeStdioStream, nullptr};

/* The first stage: true when the file opens for reading and the capture
 * pattern begins where the library's open looks for the first page
 * (capture_search.h). *readAsStream tells whether the reader would open it
 * as an unseekable stream (files of 2 GiB or more, whose positions 32 bits
 * cannot hold). */
bool capturePatternWhereTheOpenLooks(const char *path, bool *readAsStream) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  /* The reader's own rule for what it opens as a stream. */
  bool streamOnly = opensAsStream(file);
  bool found = capturePatternWithinOpenSearch(file);
  CloseHandle(file);
  if (!found) return false;
  *readAsStream = streamOnly;
  return true;
}

/* The second stage: 1 when libvorbisfile opens the file completely. */
int32_t libraryOpens(const char *path, bool readAsStream) {
  FILE *stream = fopen(path, "rb");
  if (stream == nullptr) return 0;
  OggVorbis_File probe; /* lives for this call only */
  int openResult = readAsStream
                       ? ov_open_callbacks(stream, &probe, nullptr, 0, stdioStreamCallbacks)
                       : ov_open(stream, &probe, nullptr, 0);
  if (openResult == 0) {
    ov_clear(&probe); /* also closes the stream */
    return 1;
  }
  fclose(stream); /* a failed open leaves the stream to us */
  return 0;
}

/* The decoded size in the module's own floating-point environment, so the
 * host's rounding mode cannot change it. Every link is delivered at the rate
 * and in the channel count reported at open (a link at another rate is
 * resampled), so those, not the current link's, turn the duration of all
 * links into bytes: the answer is the same before and after reading passes
 * into a later link. */
int32_t decodedSizeOf(OggReader *reader) {
  double seconds = ov_time_total(&reader->vorbisFile, allLinks);
  if (seconds == static_cast<double>(OV_EINVAL)) return 0;
  return decodedSizeOfDuration(seconds, reader->rate, reader->channels);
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

int32_t kbpsOfNominalBitrate(int32_t bitsPerSecond) {
  /* 64 bits hold the sum for every input; the quotient always fits 32. */
  int64_t rounded = (static_cast<int64_t>(bitsPerSecond) + 500) / 1000;
  return static_cast<int32_t>(rounded);
}

extern "C" int32_t WINAPI FilterUnderstandsFormat(const char *path) {
  if (path == nullptr || path[0] == 0) return 0;
  bool readAsStream = false;
  if (!capturePatternWhereTheOpenLooks(path, &readAsStream)) return 0;
  /* The library's header set-up may compute in floating point. */
  return inModuleFloatState([&] { return libraryOpens(path, readAsStream); });
}

extern "C" int32_t WINAPI FilterGetFileSize(OggReader *reader) {
  holdReaderDecoder(reader);
  int32_t size = inModuleFloatState([&] { return decodedSizeOf(reader); });
  releaseReaderDecoder(reader);
  return size;
}

namespace {

void describe(OggReader *reader, char *text) {
  /* The link the host is reading: with a worker ahead, that of the last step
   * the host took, not the library's. */
  int link = reader->ahead != nullptr ? reader->hostLink : currentLink;
  vorbis_info *info = ov_info(&reader->vorbisFile, link);
  vorbis_comment *comment = ov_comment(&reader->vorbisFile, link);
  text[0] = 0;
  if (info == nullptr || comment == nullptr) return;
  /* The two fixed lines first, then the vendor text, which comes from the
   * file and may be of any length, copied only as far as the buffer goes.
   * The result equals one wsprintfA of the whole format whenever that fits. */
  /* A nominal bitrate below -1499 gives a negative quotient, which %u shows
   * as its 32-bit pattern (-1 as 4294967295), as the format always has. */
  int32_t kbps = kbpsOfNominalBitrate(info->bitrate_nominal);
  int prefixLength =
      wsprintfA(text, "Ogg Vorbis\nAverage bitrate: %u kbps\n", static_cast<unsigned>(kbps));
  const char *vendor = comment->vendor != nullptr ? comment->vendor : "";
  lstrcpynA(text + prefixLength, vendor, descriptionCapacity - prefixLength);
}

} // namespace

extern "C" int32_t WINAPI FilterOptionsString(OggReader *reader, char *text) {
  holdReaderDecoder(reader);
  describe(reader, text);
  releaseReaderDecoder(reader);
  return 0;
}
