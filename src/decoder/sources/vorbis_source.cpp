/*
 * Ogg Vorbis through libvorbisfile: the library's own float arrays are the
 * step's planes, so a Vorbis step is never copied before the pipeline.
 */
#include "decoder/sources/codec_sources.h"

#include <stdio.h>
#include <string.h>

#include "decoder/file/file_view.h"
#include "decoder/file/view_adapters.h"

/* The source's state, LocalAlloc'd by the open and freed by the close. */
struct VorbisSource {
  OggVorbis_File file;   /* libvorbisfile's state, reading the source's view */
  int32_t firstPageLink; /* the link firstPageEnd belongs to; -1: none yet */
  int64_t firstPageEnd;  /* the frame of the whole stream its first page of audio ends at;
                               INT64_MAX when that page cannot be found */
};

namespace {

/* The link argument that names the current link; for ov_time_total, all
 * links. */
enum { currentLink = -1, allLinks = -1 };

/* Lacing values not yet taken that a landmark tells apart: a page has at
 * most 255, and the library holds a page or two at a time. Siblings read
 * files below 2 GiB, so an offset times this stays far inside 64 bits. */
const int64_t untakenLacingLimit = 1 << 16;

/* Bytes after a link's headers within which its first page of audio
 * must end for a seek into the link to be taken. */
enum { firstAudioPageSearchBytes = 4 * 65536 };

/* Links a seek into a link's first page of audio walks back through, each
 * short enough to be a first page itself, before it decodes from the open
 * instead. */
enum { maxLinksWalkedBack = 16 };

/* Frames asked of the library per read while frames are dropped. */
enum { droppedFramesPerRead = 4096 };

VorbisSource *newVorbisSource() {
  VorbisSource *vorbis =
      static_cast<VorbisSource *>(LocalAlloc(LMEM_ZEROINIT, sizeof(VorbisSource)));
  if (vorbis != nullptr) vorbis->firstPageLink = -1;
  return vorbis;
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

/* The granule position of the first page of link `link`'s stream after
 * its headers that has one, read at an offset (no view moves); -1 when
 * none ends within firstAudioPageSearchBytes. */
int64_t firstAudioGranule(OggVorbis_File *file, int link) {
  const FileView *view = static_cast<const FileView *>(file->datasource);
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  int64_t granule = -1;
  int64_t at = file->dataoffsets[link];
  for (int64_t read = 0; granule < 0 && read < firstAudioPageSearchBytes;) {
    ogg_page page;
    long found = ogg_sync_pageseek(&sync, &page);
    if (found > 0) {
      if (ogg_page_serialno(&page) == file->serialnos[link] && ogg_page_granulepos(&page) >= 0)
        granule = ogg_page_granulepos(&page);
      continue;
    }
    if (found < 0) continue;
    /* A stopping decoder starts no further read, as its view does not. */
    if (view->stopReads != nullptr && view->stopReads->load()) break;
    char *buffer = ogg_sync_buffer(&sync, 65536);
    DWORD got = buffer != nullptr ? readFileAt(view->file, view->start + at, buffer, 65536) : 0;
    if (got == 0) break;
    ogg_sync_wrote(&sync, static_cast<long>(got));
    at += got;
    read += got;
  }
  ogg_sync_clear(&sync);
  return granule;
}

/* The frame of the whole stream at which link `link`'s first page of audio
 * ends, remembered for the last link asked. */
int64_t firstPageEnd(VorbisSource *vorbis, int link) {
  if (vorbis->firstPageLink != link) {
    OggVorbis_File *file = &vorbis->file;
    int64_t granule = firstAudioGranule(file, link);
    int64_t end = INT64_MAX;
    if (granule >= 0) {
      end = granule - file->pcmlengths[link * 2];
      for (int i = 0; i < link; ++i) end += file->pcmlengths[i * 2 + 1];
    }
    vorbis->firstPageLink = link;
    vorbis->firstPageEnd = end;
  }
  return vorbis->firstPageEnd;
}

/* The link the frame of the whole stream lies in, by the library's plan. */
int linkOfFrame(OggVorbis_File *file, int64_t frame) {
  int64_t linkEnd = 0;
  for (int link = 0; link < file->links; ++link) {
    linkEnd += file->pcmlengths[link * 2 + 1];
    if (frame < linkEnd) return link;
  }
  return file->links - 1;
}

/* The frame of the whole stream link `link` starts at, by the plan. */
int64_t linkStartFrame(OggVorbis_File *file, int link) {
  int64_t start = 0;
  for (int i = 0; i < link; ++i) start += file->pcmlengths[i * 2 + 1];
  return start;
}

/* Decodes and drops the frames from `at`, where the library stands, up to
 * `frame`. */
bool dropFramesUpTo(OggVorbis_File *file, int64_t at, int64_t frame) {
  while (at < frame) {
    float **pcm = nullptr;
    int link = 0;
    int64_t left = frame - at;
    long got = ov_read_float(
        file, &pcm, left < droppedFramesPerRead ? static_cast<int>(left) : droppedFramesPerRead,
        &link);
    if (got == OV_HOLE) continue;
    if (got <= 0) return false;
    at += got;
  }
  return true;
}

/* The library opened anew on its view and decoded from the open up to
 * `frame`, the frames before it dropped: where the stream is from its
 * start, as the linear decode has it. */
bool decodeFromTheOpenTo(VorbisSource *vorbis, int64_t frame) {
  OggVorbis_File *file = &vorbis->file;
  FileView *view = static_cast<FileView *>(file->datasource);
  ov_clear(file);
  if (!seekView(view, 0, SEEK_SET) ||
      ov_open_callbacks(view, file, nullptr, 0, *vorbisCallbacksOfView(view)) != 0) {
    /* The close must find nothing to clear. */
    memset(file, 0, sizeof *file);
    return false;
  }
  return dropFramesUpTo(file, 0, frame);
}

/* A seek to a frame up to the end of a link's first page of audio is not
 * libvorbisfile's: the library gets there by decoding from the link's
 * start with its decoder restarted, which in some files (packets that do
 * not decode, a page whose granule position does not count its packets)
 * gives other frames, or another end, than its own decode from the open.
 * The linear decode comes to a later link's first page from the end of the
 * link before; so the source seeks to the last frame of that link, where
 * the library's seek is its own, and decodes on across the boundary, and
 * only where the links before are short enough to be first pages
 * themselves, up to maxLinksWalkedBack of them, or the frame is in the
 * first link, it decodes from the open. Everywhere else the library starts
 * from a page whose position it knows, as the linear decode has it there. */
bool seekVorbis(void *state, int64_t frame) {
  VorbisSource *vorbis = static_cast<VorbisSource *>(state);
  OggVorbis_File *file = &vorbis->file;
  if (file->links <= 0) return false;
  int64_t from = frame;
  int link = linkOfFrame(file, from);
  for (int walked = 0; from <= firstPageEnd(vorbis, link); ++walked) {
    if (link == 0 || walked == maxLinksWalkedBack) return decodeFromTheOpenTo(vorbis, frame);
    from = linkStartFrame(file, link) - 1;
    if (from < 0) return decodeFromTheOpenTo(vorbis, frame);
    link = linkOfFrame(file, from);
  }
  if (ov_pcm_seek(file, from) != 0) return false;
  return dropFramesUpTo(file, from, frame);
}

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
    true,                /* landmarkTellsPlaces */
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
