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
/* A pipe's window: no seek, so the library reads it as a stream. */
const OpusFileCallbacks windowStreamCallbacks = {windowRead, nullptr, nullptr, nullptr};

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

/* Bytes read for the two headers of an Opus stream that opusfile refuses
 * for want of audio: the headers of any real file end well within them. */
enum { emptyStreamHeaderBytes = 1 << 20 };

int32_t readFrom(HANDLE file, FileWindow *window, void *destination, int32_t bytes) {
  if (window != nullptr) return readWindow(window, destination, bytes);
  DWORD got = 0;
  ReadFile(file, destination, static_cast<DWORD>(bytes), &got, nullptr);
  return static_cast<int32_t>(got);
}

/* An Opus stream of no audio at all whose header asks for a pre-skip (what
 * ffmpeg writes for 0 samples): opusfile refuses it (OP_EBADTIMESTAMP), as
 * a pre-skip longer than the stream. Such a stream is empty: its two
 * headers are read here, from the start, for the link's description.
 * False when they are not an Opus stream's. */
bool openEmptyOpus(AudioSource *source, HANDLE file, FileWindow *window) {
  if (window != nullptr ? !seekWindow(window, 0, 0)
                        : SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0)
    return false;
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
      int32_t got = buffer != nullptr ? readFrom(file, window, buffer, 4096) : 0;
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
        lstrcpynA(source->emptyOpusVendor, tags.vendor != nullptr ? tags.vendor : "",
                  sizeof source->emptyOpusVendor);
        opus_tags_clear(&tags);
      }
      ++packets;
    }
    if (packets == 0) break;
  }
  if (streamStarted) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  if (packets < 2) return false;
  source->emptyOpusChannels = head.channel_count;
  return true;
}

} // namespace

bool openOpusSource(AudioSource *source, HANDLE file, FileWindow *window) {
  int error = 0;
  /* On failure opusfile leaves the handle to us; on success op_free closes it
   * (not through a window). */
  OggOpusFile *opened =
      window == nullptr
          ? op_open_callbacks(file, &opusCallbacks, nullptr, 0, &error)
          : op_open_callbacks(window,
                              window->pages != nullptr ? &windowStreamCallbacks : &windowCallbacks,
                              nullptr, 0, &error);
  source->emptyOpusChannels = 0;
  if (opened == nullptr) {
    if (error != OP_EBADTIMESTAMP || !openEmptyOpus(source, file, window)) return false;
    source->opusFile = nullptr;
    source->file = file;
    source->heldCount = 0;
    return true;
  }
  source->opusFile = opened;
  source->file = file;
  source->heldCount = 0;
  return true;
}

SourceStep readOpusSource(AudioSource *source, int32_t maxFrames) {
  SourceStep step = {};
  if (source->opusFile == nullptr) return step; /* an empty stream */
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
  if (source->opusFile == nullptr) return 1;
  int links = op_link_count(source->opusFile);
  return links > 0 ? links : 1;
}

int32_t opusCurrentLink(AudioSource *source) {
  /* While a step is held, its link is the one being delivered. */
  if (source->heldCount > 0) return source->heldLink;
  if (source->opusFile == nullptr) return 0;
  int link = op_current_link(source->opusFile);
  return link >= 0 ? link : 0;
}

SourceLinkInfo opusLinkInfo(AudioSource *source, int32_t link) {
  SourceLinkInfo result = {};
  if (source->opusFile == nullptr) {
    result.formatName = "Ogg Opus";
    result.vendor = source->emptyOpusVendor;
    result.rate = opusRate;
    result.channels = source->emptyOpusChannels;
    result.present = link <= 0;
    return result;
  }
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
  if (source->opusFile == nullptr) return 0;
  ogg_int64_t total = op_pcm_total(source->opusFile, -1);
  return total >= 0 ? total : -1;
}

void closeOpusSource(AudioSource *source) {
  /* Closes the file through opusClose (not through a window). */
  if (source->opusFile == nullptr) {
    if (!source->chained) CloseHandle(source->file); /* a window's file is the chain's */
    return;
  }
  op_free(source->opusFile);
  source->opusFile = nullptr;
}
