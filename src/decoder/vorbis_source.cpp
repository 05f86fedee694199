/*
 * Ogg Vorbis through libvorbisfile: the library's own float arrays are the
 * step's planes, so a Vorbis step is never copied before the pipeline.
 */
#include "decoder/codec_sources.h"
#include "decoder/win32_callbacks.h"

namespace {

/* The link argument that names the current link; for ov_time_total, all
 * links. */
enum { currentLink = -1, allLinks = -1 };

/* Lacing values not yet taken that a landmark tells apart: a page has at
 * most 255, and the library holds a page or two at a time. Siblings read
 * files below 2 GiB, so an offset times this stays far inside 64 bits. */
const int64_t untakenLacingLimit = 1 << 16;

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

} // namespace

bool openVorbisSource(AudioSource *source, HANDLE file, FileWindow *window) {
  /* Until the library's open succeeds the handle is the caller's; afterwards
   * ov_clear closes it (not through a window). */
  int opened =
      window == nullptr
          ? ov_open_callbacks(file, &source->vorbisFile, nullptr, 0, *callbacksForHandle(file))
          : ov_open_callbacks(
                window, &source->vorbisFile, nullptr, 0,
                window->pages != nullptr || window->end - window->start > win32TellLimit
                    ? windowStreamCallbacks
                    : windowCallbacks);
  if (opened != 0) return false;
  source->file = file;
  return true;
}

SourceStep readVorbisSource(AudioSource *source, int32_t maxFrames) {
  float **pcm = nullptr;
  int link = 0;
  long got;
  /* Lost data is passed over, as often as it comes. */
  do {
    got = ov_read_float(&source->vorbisFile, &pcm, maxFrames, &link);
  } while (got == OV_HOLE);
  SourceStep step = {};
  if (got <= 0) {
    step.frames = got == 0 ? 0 : -1;
    return step;
  }
  const vorbis_info *info = ov_info(&source->vorbisFile, currentLink);
  step.planes = pcm;
  step.frames = static_cast<int32_t>(got);
  step.channels = info != nullptr ? info->channels : 0;
  step.rate = info != nullptr ? static_cast<int32_t>(info->rate) : 0;
  step.link = link;
  return step;
}

int32_t vorbisCurrentLink(AudioSource *source) { return source->vorbisFile.current_link; }

int32_t vorbisLinkCount(AudioSource *source) {
  long links = ov_streams(&source->vorbisFile);
  return links > 0 ? static_cast<int32_t>(links) : 1;
}

int64_t vorbisTotalFrames(AudioSource *source) {
  ogg_int64_t frames = ov_pcm_total(&source->vorbisFile, allLinks);
  return frames >= 0 ? frames : -1;
}

SourceLinkInfo vorbisLinkInfo(AudioSource *source, int32_t link) {
  SourceLinkInfo result = {};
  vorbis_info *info = ov_info(&source->vorbisFile, link);
  vorbis_comment *comment = ov_comment(&source->vorbisFile, link);
  if (info == nullptr || comment == nullptr) return result;
  result.formatName = "Ogg Vorbis";
  result.vendor = comment->vendor != nullptr ? comment->vendor : "";
  result.rate = static_cast<int32_t>(info->rate);
  result.channels = info->channels;
  result.nominalBitrate = static_cast<int32_t>(info->bitrate_nominal);
  result.present = true;
  return result;
}

double vorbisSeconds(AudioSource *source) {
  double seconds = ov_time_total(&source->vorbisFile, allLinks);
  if (seconds == static_cast<double>(OV_EINVAL)) return -1.0;
  return seconds;
}

void closeVorbisSource(AudioSource *source) {
  /* Closes the file through win32Close (not through a window). */
  ov_clear(&source->vorbisFile);
}

bool openVorbisSiblingSource(AudioSource *sibling, PositionalFile *positional) {
  if (ov_open_callbacks(positional, &sibling->vorbisFile, nullptr, 0, win32PositionalCallbacks) !=
      0)
    return false;
  sibling->file = positional->file;
  sibling->codec = sourceVorbis;
  return true;
}

bool seekVorbisSource(AudioSource *source, int64_t frame) {
  return ov_pcm_seek(&source->vorbisFile, frame) == 0;
}

int64_t vorbisFramePosition(AudioSource *source) {
  ogg_int64_t frame = ov_pcm_tell(&source->vorbisFile);
  return frame >= 0 ? frame : -1;
}

/* The offset just past the last page the library took a packet from, and
 * how many packets' lacing values of the pages it holds it has not taken
 * yet. The offset alone does not tell two decoders apart inside one page: a
 * seek into a page whose granule position does not count its packets (a
 * damaged file, or one page holding the whole stream) can start one packet
 * off the linear decode, and where the audio repeats (silence) the frames
 * before the join cannot show it either. */
int64_t vorbisLandmark(AudioSource *source) {
  const OggVorbis_File *file = &source->vorbisFile;
  ogg_int64_t offset = ov_raw_tell(const_cast<OggVorbis_File *>(file));
  if (offset < 0) return -1;
  int64_t untaken = file->os.lacing_fill - file->os.lacing_returned;
  if (untaken < 0) untaken = 0;
  if (untaken >= untakenLacingLimit) untaken = untakenLacingLimit - 1;
  return offset * untakenLacingLimit + untaken;
}
