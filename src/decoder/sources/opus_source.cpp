/*
 * Ogg Opus through opusfile: op_read_float at 48 kHz, with the header's
 * pre-skip, output gain and end trim applied by the library. Channel mapping
 * families 0 and 1 come out in the Vorbis channel order (opusfile reorders
 * them). opusfile refuses family 255 (channels without named positions)
 * at open, so such files are not opened. A stream of no audio whose header
 * asks for a pre-skip (ffmpeg's file of 0 samples) opens as an empty one.
 *
 * op_read_float gives interleaved frames; they are spread into one array per
 * channel here. A read can give more frames than the pipeline asked for (a
 * link of fewer channels starts within it), so a step is held and given out
 * in pieces of at most the frames asked.
 */
#include "decoder/sources/codec_sources.h"
#include "decoder/file/view_adapters.h"

#include <stdio.h>

#include <opusfile.h>

/* The source's state, LocalAlloc'd by the open and freed by the close. */
struct OpusSource {
  OggOpusFile *library; /* opusfile's state, reading the source's view, freed by op_free; null
                           for a stream of no audio */
  const float *planePointers[sourceMaxChannels]; /* what a step's planes point to */
  float stepInterleaved[sourceStepFloats];       /* op_read_float's output */
  float stepPlanes[sourceStepFloats];            /* the same, one channel after another */
  int32_t heldFrom;                              /* first frame of stepPlanes not yet given */
  int32_t heldCount;     /* frames of stepPlanes from heldFrom on not yet given */
  int32_t heldChannels;  /* channels of what stepPlanes holds */
  int32_t heldStride;    /* floats from one channel of stepPlanes to the next */
  int32_t heldLink;      /* the link it came from */
  int32_t emptyChannels; /* a stream of no audio (library null): the header's channels */
  char emptyVendor[256]; /* and its vendor string, cut to fit */
};

namespace {

/* Every Opus stream decodes at 48 kHz. */
enum { opusRate = 48000 };

/* The next frames from the library into stepPlanes; false at the end of the
 * stream or on an error (*status: 0 or -1). */
bool fillHeld(OpusSource *source, int32_t *status) {
  int link = 0;
  int got;
  /* Lost data is passed over, as often as it comes. */
  do {
    got = op_read_float(source->library, source->stepInterleaved, sourceStepFloats, &link);
  } while (got == OP_HOLE);
  if (got <= 0) {
    *status = got == 0 ? 0 : -1;
    return false;
  }
  int32_t channels = op_channel_count(source->library, link);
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

/* Bytes read for the two headers of an Opus stream that opusfile refuses
 * for want of audio: the headers of any real file end well within them. */
enum { emptyStreamHeaderBytes = 1 << 20 };

/* An Opus stream of no audio at all whose header asks for a pre-skip (what
 * ffmpeg writes for 0 samples): opusfile refuses it (OP_EBADTIMESTAMP), as
 * a pre-skip longer than the stream. Such a stream is empty: its two
 * headers are read here, from the start, for the link's description.
 * False when they are not an Opus stream's. */
bool openEmptyOpus(OpusSource *source, FileView *view) {
  if (!seekView(view, 0, SEEK_SET)) return false;
  ogg_sync_state sync;
  ogg_stream_state stream;
  ogg_sync_init(&sync);
  bool streamStarted = false;
  int32_t packets = 0;
  int32_t readSoFar = 0;
  OpusHead head;
  while (packets < 2 && readSoFar < emptyStreamHeaderBytes) {
    ogg_page page;
    long found = ogg_sync_pageseek(&sync, &page);
    if (found < 0) continue;
    if (found == 0) {
      char *buffer = ogg_sync_buffer(&sync, 4096);
      int32_t got = buffer != nullptr ? readView(view, buffer, 4096) : 0;
      if (got <= 0) break;
      ogg_sync_wrote(&sync, got);
      readSoFar += got;
      continue;
    }
    if (!streamStarted) {
      if (!ogg_page_bos(&page)) break;
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      streamStarted = true;
    }
    if (ogg_stream_pagein(&stream, &page) != 0) continue;
    ogg_packet packet;
    while (packets < 2 && ogg_stream_packetout(&stream, &packet) == 1) {
      if (packets == 0 && opus_head_parse(&head, packet.packet, packet.bytes) != 0) break;
      if (packets == 1) {
        OpusTags tags;
        if (opus_tags_parse(&tags, packet.packet, packet.bytes) != 0) break;
        lstrcpynA(source->emptyVendor, tags.vendor != nullptr ? tags.vendor : "",
                  sizeof source->emptyVendor);
        opus_tags_clear(&tags);
      }
      ++packets;
    }
    if (packets == 0) break;
  }
  if (streamStarted) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  if (packets < 2) return false;
  source->emptyChannels = head.channel_count;
  return true;
}

OpusSource *opusOf(void *state) { return static_cast<OpusSource *>(state); }

void *openOpus(FileView *view, uint32_t /*serial*/, int64_t /*lastGranule*/) {
  OpusSource *source = static_cast<OpusSource *>(LocalAlloc(LMEM_ZEROINIT, sizeof(OpusSource)));
  if (source == nullptr) return nullptr;
  int error = 0;
  source->library = op_open_callbacks(view, opusCallbacksOfView(view), nullptr, 0, &error);
  if (source->library == nullptr && (error != OP_EBADTIMESTAMP || !openEmptyOpus(source, view))) {
    LocalFree(source);
    return nullptr;
  }
  return source;
}

/* opusfile's seeks are not proven to give one thread's samples: no
 * siblings. */
void *openOpusSibling(const void * /*original*/, FileView * /*view*/) { return nullptr; }

SourceStep readOpus(void *state, int32_t maxFrames) {
  OpusSource *source = opusOf(state);
  SourceStep step = {};
  if (source->library == nullptr) return step; /* an empty stream */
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

int32_t opusLinkCount(void *state) {
  OpusSource *source = opusOf(state);
  if (source->library == nullptr) return 1;
  int links = op_link_count(source->library);
  return links > 0 ? links : 1;
}

int32_t opusCurrentLink(void *state) {
  OpusSource *source = opusOf(state);
  /* While a step is held, its link is the one being delivered. */
  if (source->heldCount > 0) return source->heldLink;
  if (source->library == nullptr) return 0;
  int link = op_current_link(source->library);
  return link >= 0 ? link : 0;
}

SourceLinkInfo opusLinkInfo(void *state, int32_t link) {
  OpusSource *source = opusOf(state);
  SourceLinkInfo result = {};
  if (source->library == nullptr) {
    result.formatName = "Ogg Opus";
    result.vendor = source->emptyVendor;
    result.rate = opusRate;
    result.channels = source->emptyChannels;
    result.present = link <= 0;
    return result;
  }
  int which = link >= 0 ? link : opusCurrentLink(source);
  if (which >= op_link_count(source->library)) return result;
  const OpusHead *head = op_head(source->library, which);
  const OpusTags *tags = op_tags(source->library, which);
  if (head == nullptr) return result;
  result.formatName = "Ogg Opus";
  result.vendor = tags != nullptr && tags->vendor != nullptr ? tags->vendor : "";
  result.rate = opusRate;
  result.channels = head->channel_count;
  result.nominalBitrate = 0;
  result.present = true;
  return result;
}

int64_t opusLinkFrames(void *state, int32_t link) {
  OpusSource *source = opusOf(state);
  if (source->library == nullptr) return link <= 0 ? 0 : -1;
  ogg_int64_t total = op_pcm_total(source->library, link);
  return total >= 0 ? total : -1;
}

double opusSeconds(void *state) {
  int64_t frames = opusLinkFrames(state, -1);
  return frames >= 0 ? static_cast<double>(frames) / opusRate : -1.0;
}

bool opusSeekable(void * /*state*/) { return false; }

bool seekOpus(void * /*state*/, int64_t /*frame*/) { return false; }

int64_t opusFramePosition(void * /*state*/) { return -1; }

int64_t opusLandmark(void * /*state*/) { return -1; }

void closeOpus(void *state) {
  OpusSource *source = opusOf(state);
  if (source->library != nullptr) op_free(source->library);
  LocalFree(source);
}

} // namespace

const SourceOperations opusSourceOperations = {
    vorbisChannelOrder, /* channelOrder */
    false,              /* sizedByDuration */
    false,              /* landmarkTellsPlaces */
    openOpus,           /* open */
    openOpusSibling,    /* openSibling */
    readOpus,           /* read */
    opusLinkInfo,       /* linkInfo */
    opusCurrentLink,    /* currentLink */
    opusLinkCount,      /* linkCount */
    opusLinkFrames,     /* linkFrames */
    opusSeconds,        /* seconds */
    opusSeekable,       /* seekable */
    seekOpus,           /* seek */
    opusFramePosition,  /* tell */
    opusLandmark,       /* landmark */
    closeOpus,          /* close */
};
