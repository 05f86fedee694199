/*
 * Lets libvorbisfile, opusfile and libFLAC read through a FileView by translating their callback
 * conventions into readView, seekView, tellView and viewLength calls. The first two libraries get
 * a callback table chosen per view, whose null seek entry makes them treat the source as a
 * forward-only stream. The FLAC functions take the view itself and answer in libFLAC's status
 * codes. Reads for all three pass through boundedRead, and the adapters keep no state of their
 * own.
 */
#include "decoder/file/view_adapters.h"

#include <stdio.h>

/* The libraries pass stdio's origins, which seekView takes. */
static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2, "origins 0, 1 and 2");

namespace {

/* Most bytes one callback reads: the libraries ask for far less. */
enum { largestCallbackRead = 0x10000000 };

FileView *viewOf(void *source) { return static_cast<FileView *>(source); }

int32_t boundedRead(FileView *view, void *destination, size_t wanted) {
  // Capped before narrowing: 0x90000000 would turn negative as an int32_t, so 0x10000000 is asked
  // for and the caller sees a short read.
  int32_t bytes = wanted > largestCallbackRead ? largestCallbackRead : static_cast<int32_t>(wanted);
  return readView(view, destination, bytes);
}

size_t vorbisRead(void *destination, size_t itemSize, size_t itemCount, void *source) {
  // Counts bytes, which matches fread's item count because libvorbisfile passes an item size of 1.
  return static_cast<size_t>(boundedRead(viewOf(source), destination, itemSize * itemCount));
}

int vorbisSeek(void *source, ogg_int64_t offset, int origin) {
  return seekView(viewOf(source), offset, origin) ? 0 : -1;
}

// long has 32 bits on Windows; vorbisCallbacksOfView offers this callback only for views up to
// vorbisTellLimit, so the cast keeps the position whole.
long vorbisTell(void *source) { return static_cast<long>(tellView(viewOf(source))); }

/* The view's file is its source's: closing the library leaves it open. */
int vorbisClose(void *) { return 0; }

const ov_callbacks vorbisSeekableCallbacks = {vorbisRead, vorbisSeek, vorbisClose, vorbisTell};
const ov_callbacks vorbisStreamCallbacks = {vorbisRead, nullptr, vorbisClose, nullptr};

int opusRead(void *source, unsigned char *destination, int bytes) {
  // Tested before the cast: -1 as a size_t would be huge, and boundedRead would cut it to
  // 0x10000000 rather than refuse it.
  return bytes <= 0 ? 0 : boundedRead(viewOf(source), destination, static_cast<size_t>(bytes));
}

int opusSeek(void *source, opus_int64 offset, int origin) {
  return seekView(viewOf(source), offset, origin) ? 0 : -1;
}

opus_int64 opusTell(void *source) { return tellView(viewOf(source)); }

const OpusFileCallbacks opusSeekableCallbacks = {opusRead, opusSeek, opusTell, nullptr};
const OpusFileCallbacks opusStreamCallbacks = {opusRead, nullptr, nullptr, nullptr};

} // namespace

const ov_callbacks *vorbisCallbacksOfView(const FileView *view) {
  int64_t length = viewLength(view);
  // A negative (unknown) length streams; 0x7FFFFFFF bytes still seek, 0x80000000 do not.
  bool seeks = viewSeeks(view) && length >= 0 && length <= vorbisTellLimit;
  return seeks ? &vorbisSeekableCallbacks : &vorbisStreamCallbacks;
}

const OpusFileCallbacks *opusCallbacksOfView(const FileView *view) {
  return viewSeeks(view) ? &opusSeekableCallbacks : &opusStreamCallbacks;
}

FLAC__StreamDecoderReadStatus readViewForFlac(FileView *view, FLAC__byte buffer[], size_t *bytes) {
  // Without this, an empty request would read 0 bytes and pass for the end of the stream.
  if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  /* A failed read gives what it got: 0 is the end of the file. */
  int32_t got = boundedRead(view, buffer, *bytes);
  *bytes = static_cast<size_t>(got);
  return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus seekViewForFlac(FileView *view, FLAC__uint64 offset) {
  // Larger offsets would turn negative in the cast, so they are refused before seekView is called.
  if (offset > static_cast<FLAC__uint64>(INT64_MAX) ||
      !seekView(view, static_cast<int64_t>(offset), SEEK_SET))
    return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus tellViewForFlac(const FileView *view, FLAC__uint64 *offset) {
  *offset = static_cast<FLAC__uint64>(tellView(view));
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus viewLengthForFlac(const FileView *view, FLAC__uint64 *length) {
  int64_t bytes = viewLength(view);
  if (bytes < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
  *length = static_cast<FLAC__uint64>(bytes);
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool viewEndedForFlac(const FileView *view) {
  int64_t bytes = viewLength(view);
  // With an unknown length this stays false, and the end shows only when readViewForFlac gets 0
  // bytes.
  return bytes >= 0 && tellView(view) >= bytes;
}
