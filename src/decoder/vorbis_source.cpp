/*
 * Ogg Vorbis through libvorbisfile: the library's own float arrays are the
 * step's planes, so a Vorbis step is never copied before the pipeline.
 */
#include "decoder/codec_sources.h"
#include "decoder/win32_callbacks.h"

/* The source's state, LocalAlloc'd by the open and freed by the close. */
struct VorbisSource {
  OggVorbis_File file; /* libvorbisfile's state; its close closes the handle when the library
                          read the handle itself (not a window, not a sibling's) */
};

namespace {

/* The link argument that names the current link; for ov_time_total, all
 * links. */
enum { currentLink = -1, allLinks = -1 };

size_t windowRead(void *destination, size_t itemSize, size_t itemCount, void *window) {
  size_t wanted = itemSize * itemCount;
  int32_t bytes = wanted > 0x10000000 ? 0x10000000 : static_cast<int32_t>(wanted);
  return static_cast<size_t>(readWindow(static_cast<FileWindow *>(window), destination, bytes));
}

int windowSeek(void *window, ogg_int64_t offset, int origin) {
  return seekWindow(static_cast<FileWindow *>(window), offset, origin) ? 0 : -1;
}

long windowTell(void *window) {
  return static_cast<long>(static_cast<FileWindow *>(window)->position);
}

/* The window is the reader's: closing the library leaves the file open. */
int windowClose(void *) { return 0; }

const ov_callbacks windowCallbacks = {windowRead, windowSeek, windowClose, windowTell};
/* A pipe's window, or one that the 32-bit tell cannot describe, is read
 * as a stream. */
const ov_callbacks windowStreamCallbacks = {windowRead, nullptr, windowClose, nullptr};

VorbisSource *newVorbisSource() {
  return static_cast<VorbisSource *>(LocalAlloc(LMEM_ZEROINIT, sizeof(VorbisSource)));
}

void *openVorbis(HANDLE file, FileWindow *window, uint32_t /*serial*/, int64_t /*lastGranule*/) {
  VorbisSource *vorbis = newVorbisSource();
  if (vorbis == nullptr) return nullptr;
  /* Until the library's open succeeds the handle is the caller's; afterwards
   * ov_clear closes it (not through a window). */
  int opened = window == nullptr
                   ? ov_open_callbacks(file, &vorbis->file, nullptr, 0, *callbacksForHandle(file))
                   : ov_open_callbacks(
                         window, &vorbis->file, nullptr, 0,
                         window->pages != nullptr || window->end - window->start > win32TellLimit
                             ? windowStreamCallbacks
                             : windowCallbacks);
  if (opened != 0) {
    LocalFree(vorbis);
    return nullptr;
  }
  return vorbis;
}

void *openVorbisSibling(const void * /*original*/, PositionalFile *positional) {
  VorbisSource *vorbis = newVorbisSource();
  if (vorbis == nullptr) return nullptr;
  if (ov_open_callbacks(positional, &vorbis->file, nullptr, 0, win32PositionalCallbacks) != 0) {
    LocalFree(vorbis);
    return nullptr;
  }
  return vorbis;
}

OggVorbis_File *libraryOf(void *state) { return &static_cast<VorbisSource *>(state)->file; }

SourceStep readVorbis(void *state, int32_t maxFrames) {
  OggVorbis_File *file = libraryOf(state);
  float **pcm = nullptr;
  int link = 0;
  long got;
  /* Lost data is passed over, as often as it comes. */
  do {
    got = ov_read_float(file, &pcm, maxFrames, &link);
  } while (got == OV_HOLE);
  SourceStep step = {};
  if (got <= 0) {
    step.frames = got == 0 ? 0 : -1;
    return step;
  }
  const vorbis_info *info = ov_info(file, currentLink);
  step.planes = pcm;
  step.frames = static_cast<int32_t>(got);
  step.channels = info != nullptr ? info->channels : 0;
  step.rate = info != nullptr ? static_cast<int32_t>(info->rate) : 0;
  step.link = link;
  return step;
}

int32_t vorbisCurrentLink(void *state) { return libraryOf(state)->current_link; }

int32_t vorbisLinkCount(void *state) {
  long links = ov_streams(libraryOf(state));
  return links > 0 ? static_cast<int32_t>(links) : 1;
}

int64_t vorbisLinkFrames(void *state, int32_t link) {
  ogg_int64_t frames = ov_pcm_total(libraryOf(state), link < 0 ? allLinks : link);
  return frames >= 0 ? frames : -1;
}

SourceLinkInfo vorbisLinkInfo(void *state, int32_t link) {
  SourceLinkInfo result = {};
  vorbis_info *info = ov_info(libraryOf(state), link);
  vorbis_comment *comment = ov_comment(libraryOf(state), link);
  if (info == nullptr || comment == nullptr) return result;
  result.formatName = "Ogg Vorbis";
  result.vendor = comment->vendor != nullptr ? comment->vendor : "";
  result.rate = static_cast<int32_t>(info->rate);
  result.channels = info->channels;
  result.nominalBitrate = static_cast<int32_t>(info->bitrate_nominal);
  result.nominalBitrateKnown = true;
  result.present = true;
  return result;
}

double vorbisSeconds(void *state) {
  double seconds = ov_time_total(libraryOf(state), allLinks);
  if (seconds == static_cast<double>(OV_EINVAL)) return -1.0;
  return seconds;
}

bool vorbisSeekable(void *state) { return ov_seekable(libraryOf(state)) != 0; }

bool seekVorbis(void *state, int64_t frame) { return ov_pcm_seek(libraryOf(state), frame) == 0; }

int64_t vorbisFramePosition(void *state) {
  ogg_int64_t frame = ov_pcm_tell(libraryOf(state));
  return frame >= 0 ? frame : -1;
}

/* The offset just past the last page the library took a packet from. */
int64_t vorbisLandmark(void *state) { return ov_raw_tell(libraryOf(state)); }

void closeVorbis(void *state) {
  /* Closes the file through win32Close when the library read the handle
   * itself. */
  ov_clear(libraryOf(state));
  LocalFree(state);
}

} // namespace

const SourceOperations vorbisSourceOperations = {
    sourceVorbis,      vorbisChannelOrder,  true,           openVorbis,
    openVorbisSibling, readVorbis,          vorbisLinkInfo, vorbisCurrentLink,
    vorbisLinkCount,   vorbisLinkFrames,    vorbisSeconds,  vorbisSeekable,
    seekVorbis,        vorbisFramePosition, vorbisLandmark, closeVorbis};
