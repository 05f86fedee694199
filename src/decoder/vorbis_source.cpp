/*
 * Ogg Vorbis through libvorbisfile: the library's own float arrays are the
 * step's planes, so a Vorbis step is never copied before the pipeline.
 */
#include "decoder/codec_sources.h"
#include "decoder/view_adapters.h"

/* The source's state, LocalAlloc'd by the open and freed by the close. */
struct VorbisSource {
  OggVorbis_File file; /* libvorbisfile's state, reading the source's view */
};

namespace {

/* The link argument that names the current link; for ov_time_total, all
 * links. */
enum { currentLink = -1, allLinks = -1 };

/* Lacing values not yet taken that a landmark tells apart: a page has at
 * most 255, and the library holds a page or two at a time. Siblings read
 * files below 2 GiB, so an offset times this stays far inside 64 bits. */
const int64_t untakenLacingLimit = 1 << 16;

VorbisSource *newVorbisSource() {
  return static_cast<VorbisSource *>(LocalAlloc(LMEM_ZEROINIT, sizeof(VorbisSource)));
}

void *openVorbis(FileView *view, uint32_t /*serial*/, int64_t /*lastGranule*/) {
  VorbisSource *vorbis = newVorbisSource();
  if (vorbis == nullptr) return nullptr;
  if (ov_open_callbacks(view, &vorbis->file, nullptr, 0, *vorbisCallbacksOfView(view)) != 0) {
    LocalFree(vorbis);
    return nullptr;
  }
  return vorbis;
}

/* The sibling's view reads the original's file: nothing else of the
 * original is needed. */
void *openVorbisSibling(const void * /*original*/, FileView *view) {
  return openVorbis(view, 0, -1);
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

/* The offset just past the last page the library took a packet from, and
 * how many packets' lacing values of the pages it holds it has not taken
 * yet. The offset alone does not tell two decoders apart inside one page: a
 * seek into a page whose granule position does not count its packets (a
 * damaged file, or one page holding the whole stream) can start one packet
 * off the linear decode, and where the audio repeats (silence) the frames
 * before the join cannot show it either. */
int64_t vorbisLandmark(void *state) {
  OggVorbis_File *file = libraryOf(state);
  ogg_int64_t offset = ov_raw_tell(file);
  if (offset < 0) return -1;
  int64_t untaken = file->os.lacing_fill - file->os.lacing_returned;
  if (untaken < 0) untaken = 0;
  if (untaken >= untakenLacingLimit) untaken = untakenLacingLimit - 1;
  return offset * untakenLacingLimit + untaken;
}

void closeVorbis(void *state) {
  ov_clear(libraryOf(state));
  LocalFree(state);
}

} // namespace

const SourceOperations vorbisSourceOperations = {
    vorbisChannelOrder,  /* channelOrder */
    true,                /* sizedByDuration */
    openVorbis,          /* open */
    openVorbisSibling,   /* openSibling */
    readVorbis,          /* read */
    vorbisLinkInfo,      /* linkInfo */
    vorbisCurrentLink,   /* currentLink */
    vorbisLinkCount,     /* linkCount */
    vorbisLinkFrames,    /* linkFrames */
    vorbisSeconds,       /* seconds */
    vorbisSeekable,      /* seekable */
    seekVorbis,          /* seek */
    vorbisFramePosition, /* tell */
    vorbisLandmark,      /* landmark */
    closeVorbis,         /* close */
};
