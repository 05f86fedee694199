/*
 * Ogg Opus through opusfile: op_read_float at 48 kHz, with the header's
 * pre-skip, output gain and end trim applied by the library. Channel mapping
 * families 0 and 1 come out in the Vorbis channel order (opusfile reorders
 * them). opusfile refuses family 255 (channels without named positions)
 * at open, so such files are not opened.
 *
 * op_read_float gives interleaved frames; they are spread into one array per
 * channel here. A read can give more frames than the pipeline asked for (a
 * link of fewer channels starts within it), so a step is held and given out
 * in pieces of at most the frames asked.
 */
#include "decoder/codec_sources.h"

#include <opusfile.h>

namespace {

/* Every Opus stream decodes at 48 kHz. */
enum { opusRate = 48000 };

int opusRead(void *file, unsigned char *destination, int bytes) {
  DWORD got = 0;
  if (bytes <= 0) return 0;
  /* A failed read gives what it got, usually 0: the end of the file. */
  ReadFile(static_cast<HANDLE>(file), destination, static_cast<DWORD>(bytes), &got, nullptr);
  return static_cast<int>(got);
}

int opusSeek(void *file, opus_int64 offset, int origin) {
  LONG high = static_cast<LONG>(offset >> 32);
  LONG low = static_cast<LONG>(offset & 0xFFFFFFFF);
  SetLastError(NO_ERROR);
  DWORD result = SetFilePointer(static_cast<HANDLE>(file), low, &high, static_cast<DWORD>(origin));
  if (result == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  return 0;
}

opus_int64 opusTell(void *file) {
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(static_cast<HANDLE>(file), 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  return (static_cast<opus_int64>(high) << 32) | low;
}

int opusClose(void *file) {
  CloseHandle(static_cast<HANDLE>(file));
  return 0;
}

/* 64-bit positions throughout, so files of any size are seekable. */
const OpusFileCallbacks opusCallbacks = {opusRead, opusSeek, opusTell, opusClose};

int windowRead(void *window, unsigned char *destination, int bytes) {
  return readWindow(static_cast<FileWindow *>(window), destination, bytes);
}

int windowSeek(void *window, opus_int64 offset, int origin) {
  return seekWindow(static_cast<FileWindow *>(window), offset, origin) ? 0 : -1;
}

opus_int64 windowTell(void *window) { return static_cast<FileWindow *>(window)->position; }

/* The window is the reader's: no close, the file stays open. */
const OpusFileCallbacks windowCallbacks = {windowRead, windowSeek, windowTell, nullptr};

/* The next frames from the library into stepPlanes; false at the end of the
 * stream or on an error (*status: 0 or -1). */
bool fillHeld(AudioSource *source, int32_t *status) {
  int link = 0;
  int got;
  /* Lost data is passed over, as often as it comes. */
  do {
    got = op_read_float(source->opusFile, source->stepInterleaved, sourceStepFloats, &link);
  } while (got == OP_HOLE);
  if (got <= 0) {
    *status = got == 0 ? 0 : -1;
    return false;
  }
  int32_t channels = op_channel_count(source->opusFile, link);
  int32_t frames = got;
  for (int32_t c = 0; c < channels; ++c) {
    float *plane = source->stepPlanes + c * frames;
    const float *from = source->stepInterleaved + c;
    for (int32_t i = 0; i < frames; ++i) plane[i] = from[i * channels];
  }
  source->heldFrom = 0;
  source->heldCount = frames;
  source->heldChannels = channels;
  source->heldStride = frames;
  source->heldLink = link;
  return true;
}

} // namespace

bool openOpusSource(AudioSource *source, HANDLE file, FileWindow *window) {
  int error = 0;
  /* On failure opusfile leaves the handle to us; on success op_free closes it
   * (not through a window). */
  OggOpusFile *opened =
      window == nullptr ? op_open_callbacks(file, &opusCallbacks, nullptr, 0, &error)
                        : op_open_callbacks(window, &windowCallbacks, nullptr, 0, &error);
  if (opened == nullptr) return false;
  source->opusFile = opened;
  source->file = file;
  source->heldCount = 0;
  return true;
}

SourceStep readOpusSource(AudioSource *source, int32_t maxFrames) {
  SourceStep step = {};
  if (source->heldCount == 0 && !fillHeld(source, &step.frames)) return step;
  int32_t frames = source->heldCount < maxFrames ? source->heldCount : maxFrames;
  for (int32_t c = 0; c < source->heldChannels; ++c)
    source->planePointers[c] = source->stepPlanes + c * source->heldStride + source->heldFrom;
  source->heldFrom += frames;
  source->heldCount -= frames;
  step.planes = source->planePointers;
  step.frames = frames;
  step.channels = source->heldChannels;
  step.rate = opusRate;
  step.link = source->heldLink;
  return step;
}

int32_t opusLinkCount(AudioSource *source) {
  int links = op_link_count(source->opusFile);
  return links > 0 ? links : 1;
}

int32_t opusCurrentLink(AudioSource *source) {
  /* While a step is held, its link is the one being delivered. */
  if (source->heldCount > 0) return source->heldLink;
  int link = op_current_link(source->opusFile);
  return link >= 0 ? link : 0;
}

SourceLinkInfo opusLinkInfo(AudioSource *source, int32_t link) {
  SourceLinkInfo result = {};
  int which = link >= 0 ? link : opusCurrentLink(source);
  if (which >= op_link_count(source->opusFile)) return result;
  const OpusHead *head = op_head(source->opusFile, which);
  const OpusTags *tags = op_tags(source->opusFile, which);
  if (head == nullptr) return result;
  result.formatName = "Ogg Opus";
  result.vendor = tags != nullptr && tags->vendor != nullptr ? tags->vendor : "";
  result.rate = opusRate;
  result.channels = head->channel_count;
  result.nominalBitrate = 0;
  result.present = true;
  return result;
}

int64_t opusTotalFrames(AudioSource *source) {
  ogg_int64_t total = op_pcm_total(source->opusFile, -1);
  return total >= 0 ? total : -1;
}

void closeOpusSource(AudioSource *source) {
  /* Closes the file through opusClose (not through a window). */
  op_free(source->opusFile);
  source->opusFile = nullptr;
}
