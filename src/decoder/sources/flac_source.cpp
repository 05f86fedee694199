/*
 * FLAC in Ogg through libFLAC's Ogg decoder, at the stream's own rate.
 * Integer samples of b bits become floats at the +/-1.0 scale as
 * sample / 2^(b-1): up to 24 bits that is exact (every such integer is a
 * float, and the division is by a power of two), so after the pipeline's
 * multiplication by 32768 the host gets sample / 2^(b-1) * 32768 exactly.
 * 32-bit samples keep their 24 most significant bits (a float's precision),
 * rounded to nearest.
 *
 * libFLAC hands over one whole FLAC frame (up to the stream's largest block
 * size) in its write callback; the frame is converted into a buffer sized at
 * open from the stream's header and given out in pieces of at most the
 * frames asked. FLAC's channels are in WAV order; the step gives them in
 * the Vorbis order. libFLAC reads one logical stream: a chained file's
 * later links are not read.
 *
 * A sibling source (for another thread, parallel_decode.h) reads the
 * reader's handle at positions of its own and can seek: libFLAC's seek
 * over the Ogg FLAC stream finds the frame that holds the target sample
 * and hands over that frame from the target on, so a sibling stands on
 * exactly the sample asked. Every FLAC frame decodes on its own (no state
 * carries from one to the next), which is why a seek gives the linear
 * decode's samples from there.
 */
#include "decoder/sources/codec_sources.h"
#include "decoder/file/view_adapters.h"

/* The source's state, LocalAlloc'd by the open and freed by the close. */
struct FlacSource {
  FLAC__StreamDecoder *decoder; /* libFLAC's state; made by FLAC__stream_decoder_new */
  FileView *view;               /* what libFLAC reads: the source's */
  uint32_t serial;              /* the serial of the FLAC stream read */
  int64_t lastGranule;          /* the stream's last granule position as the open was told */
  int32_t rate;                 /* from the stream's header */
  int32_t channels;             /* from the stream's header, 1 to 8 */
  int32_t largestBlock;         /* largest frame of the stream in frames: frameStride */
  int32_t fixedBlock;           /* the block size of every frame but the last, when the header's
                                   smallest and largest agree; 0: the stream's blocks vary */
  int64_t totalFrames;          /* from the header, else from the stream's last granule
                                   position; -1 when neither tells */
  bool streamInfoSeen;          /* the header arrived during the open */
  bool frameRefused;            /* a frame that does not fit the header: the stream ends */
  int32_t heldFrom;             /* first frame of frameSamples not yet given */
  int32_t heldCount;            /* frames from heldFrom on not yet given */
  int64_t silenceHeld;          /* frames of silence to give before them: libFLAC's stand-in for
                                   lost frames, which it hands over in the same call as the
                                   frame after the loss */
  float *silence;      /* largestBlock zeros, every channel's plane while silence is given */
  int64_t decodedEnd;  /* the sample after the last frame libFLAC handed over, by
                                   that frame's header (its sample number and block size) */
  float *frameSamples; /* largestBlock floats per channel, one channel after another */
  const float *planes[FLAC__MAX_CHANNELS]; /* what a step's planes point to */
  char vendor[256];                        /* the encoder's vendor string, cut to fit */
};

namespace {

/* libFLAC's largest block size: a frame larger is refused. */
enum { flacLargestBlockSize = 65535 };

/* Decode calls in a row that give no frame before the stream counts as
 * ended: libFLAC moves on through the file with each, but a damaged file
 * must never keep a read waiting. */
enum { fruitlessDecodeLimit = 64 };

FileView *viewOf(void *client) { return static_cast<FlacSource *>(client)->view; }

FLAC__StreamDecoderReadStatus flacRead(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                       size_t *bytes, void *client) {
  return readViewForFlac(viewOf(client), buffer, bytes);
}

FLAC__StreamDecoderSeekStatus flacSeek(const FLAC__StreamDecoder *, FLAC__uint64 offset,
                                       void *client) {
  return seekViewForFlac(viewOf(client), offset);
}

FLAC__StreamDecoderTellStatus flacTell(const FLAC__StreamDecoder *, FLAC__uint64 *offset,
                                       void *client) {
  return tellViewForFlac(viewOf(client), offset);
}

FLAC__StreamDecoderLengthStatus flacLength(const FLAC__StreamDecoder *, FLAC__uint64 *length,
                                           void *client) {
  return viewLengthForFlac(viewOf(client), length);
}

FLAC__bool flacEndOfFile(const FLAC__StreamDecoder *, void *client) {
  return viewEndedForFlac(viewOf(client));
}

/* 2^-(bits-1): the integer scale of b-bit samples to +/-1.0. */
float scaleOfBits(uint32_t bits) {
  float scale = 1.0f;
  for (uint32_t b = 1; b < bits; ++b) scale *= 0.5f;
  return scale;
}

FLAC__StreamDecoderWriteStatus flacWrite(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                         const FLAC__int32 *const samples[], void *client) {
  FlacSource *flac = static_cast<FlacSource *>(client);
  uint32_t blockSize = frame->header.blocksize;
  uint32_t bits = frame->header.bits_per_sample;
  if (static_cast<int32_t>(frame->header.channels) != flac->channels || blockSize == 0 ||
      blockSize > static_cast<uint32_t>(flac->largestBlock) || bits < 4 || bits > 32) {
    flac->frameRefused = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  /* One call of libFLAC may hand over silent frames in place of lost
   * ones and then the frame it found: silence is counted, not stored, and
   * comes first. Nothing else may follow a frame in the same call. */
  if (flac->heldCount > 0) {
    flac->frameRefused = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  bool silent = true;
  for (int32_t c = 0; c < flac->channels && silent; ++c)
    silent = frame->subframes[c].type == FLAC__SUBFRAME_TYPE_CONSTANT &&
             frame->subframes[c].data.constant.value == 0;
  flac->decodedEnd = static_cast<int64_t>(frame->header.number.sample_number) + blockSize;
  if (silent) {
    flac->silenceHeld += blockSize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  float scale = scaleOfBits(bits);
  for (int32_t c = 0; c < flac->channels; ++c) {
    float *plane = flac->frameSamples + static_cast<size_t>(c) * flac->largestBlock;
    const FLAC__int32 *from = samples[c];
    for (uint32_t i = 0; i < blockSize; ++i) plane[i] = static_cast<float>(from[i]) * scale;
  }
  flac->heldFrom = 0;
  flac->heldCount = static_cast<int32_t>(blockSize);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flacMetadata(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *metadata, void *client) {
  FlacSource *flac = static_cast<FlacSource *>(client);
  if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO && !flac->streamInfoSeen) {
    const FLAC__StreamMetadata_StreamInfo *info = &metadata->data.stream_info;
    flac->rate = static_cast<int32_t>(info->sample_rate);
    flac->channels = static_cast<int32_t>(info->channels);
    flac->largestBlock = static_cast<int32_t>(info->max_blocksize);
    flac->fixedBlock =
        info->min_blocksize == info->max_blocksize ? static_cast<int32_t>(info->max_blocksize) : 0;
    flac->totalFrames = static_cast<int64_t>(info->total_samples);
    flac->streamInfoSeen = true;
    return;
  }
  if (metadata->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
    const FLAC__StreamMetadata_VorbisComment_Entry *vendor =
        &metadata->data.vorbis_comment.vendor_string;
    uint32_t length =
        vendor->length < sizeof flac->vendor - 1 ? vendor->length : sizeof flac->vendor - 1;
    for (uint32_t i = 0; i < length; ++i) flac->vendor[i] = static_cast<char>(vendor->entry[i]);
    flac->vendor[length] = 0;
  }
}

/* Lost sync and damaged frames are reported here and passed over by the
 * library; nothing to do. */
void flacError(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

void freeFlac(FlacSource *flac) {
  if (flac->decoder != nullptr) FLAC__stream_decoder_delete(flac->decoder);
  if (flac->frameSamples != nullptr) LocalFree(flac->frameSamples);
  if (flac->silence != nullptr) LocalFree(flac->silence);
  LocalFree(flac);
}

bool headerUsable(const FlacSource *flac) {
  return flac->streamInfoSeen && flac->rate > 0 && flac->channels >= 1 &&
         flac->channels <= static_cast<int32_t>(FLAC__MAX_CHANNELS) && flac->largestBlock >= 1 &&
         flac->largestBlock <= flacLargestBlockSize;
}

/* seeks: a sibling's (seek, tell, length and end of file on the view). */
FlacSource *openFlac(FileView *view, bool seeks, uint32_t serial, int64_t lastGranule) {
  FlacSource *flac = static_cast<FlacSource *>(LocalAlloc(LMEM_ZEROINIT, sizeof(FlacSource)));
  if (flac == nullptr) return nullptr;
  flac->view = view;
  flac->serial = serial;
  flac->lastGranule = lastGranule;
  flac->decoder = FLAC__stream_decoder_new();
  if (flac->decoder == nullptr) {
    freeFlac(flac);
    return nullptr;
  }
  FLAC__stream_decoder_set_metadata_respond(flac->decoder, FLAC__METADATA_TYPE_VORBIS_COMMENT);
  /* The FLAC stream, not the link's first (a video stream in front of it). */
  FLAC__stream_decoder_set_ogg_serial_number(flac->decoder, static_cast<long>(serial));
  /* The reader's own source has no seek, tell, length or end-of-file
   * callbacks: the file is read from start to end, and a read of 0 bytes
   * is its end. A sibling's can seek. */
  if (FLAC__stream_decoder_init_ogg_stream(
          flac->decoder, flacRead, seeks ? flacSeek : nullptr, seeks ? flacTell : nullptr,
          seeks ? flacLength : nullptr, seeks ? flacEndOfFile : nullptr, flacWrite, flacMetadata,
          flacError, flac) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    freeFlac(flac);
    return nullptr;
  }
  if (!FLAC__stream_decoder_process_until_end_of_metadata(flac->decoder) || !headerUsable(flac)) {
    freeFlac(flac);
    return nullptr;
  }
  /* Writers that stream (ffmpeg) write the header before they know the
   * length: then the stream's last granule position tells it. */
  if (flac->totalFrames == 0) flac->totalFrames = lastGranule;
  /* Bounded by the header: at most 65535 frames of 8 channels, 2 MiB. */
  size_t floats = static_cast<size_t>(flac->largestBlock) * flac->channels;
  flac->frameSamples = static_cast<float *>(LocalAlloc(LMEM_FIXED, floats * sizeof(float)));
  flac->silence = static_cast<float *>(
      LocalAlloc(LMEM_ZEROINIT, static_cast<size_t>(flac->largestBlock) * sizeof(float)));
  if (flac->frameSamples == nullptr || flac->silence == nullptr) {
    freeFlac(flac);
    return nullptr;
  }
  return flac;
}

/* The step of frames frames from the planes readFlacSource pointed. */
SourceStep stepOfPlanes(FlacSource *flac, int32_t frames) {
  SourceStep step = {};
  step.planes = flac->planes;
  step.frames = frames;
  step.channels = flac->channels;
  step.rate = flac->rate;
  step.link = 0;
  return step;
}

FlacSource *flacOf(void *state) { return static_cast<FlacSource *>(state); }

void *openFlacSource(FileView *view, uint32_t serial, int64_t lastGranule) {
  return openFlac(view, false, serial, lastGranule);
}

void *openFlacSibling(const void *original, FileView *view) {
  const FlacSource *flac = static_cast<const FlacSource *>(original);
  return openFlac(view, true, flac->serial, flac->lastGranule);
}

/* A stream of one block size, whose seeks land on a frame's start. */
bool flacSeeksWholeFrames(void *state) { return flacOf(state)->fixedBlock > 0; }

bool seekFlac(void *state, int64_t frame) {
  FlacSource *flac = flacOf(state);
  /* What is held belongs to the old position. A refused frame ends the
   * stream wherever it is met, as it ends the linear decode. */
  flac->heldFrom = 0;
  flac->heldCount = 0;
  flac->silenceHeld = 0;
  if (frame < 0 || flac->frameRefused || flac->fixedBlock <= 0) return false;
  /* To the start of the frame that holds `frame`, then its first samples
   * dropped here: libFLAC then keeps the whole frame as the last one it
   * decoded, as a linear decode does, and fills lost frames after it with
   * the same silence (it sizes that by the last frame). */
  const int64_t frameStart = frame / flac->fixedBlock * flac->fixedBlock;
  if (!FLAC__stream_decoder_seek_absolute(flac->decoder, static_cast<FLAC__uint64>(frameStart))) {
    /* A failed seek leaves libFLAC unable to decode until flushed. */
    FLAC__stream_decoder_flush(flac->decoder);
    flac->heldCount = 0;
    return false;
  }
  /* The frame landed on is held as samples, or counted as silence. */
  const int64_t drop = frame - frameStart;
  const int64_t held = flac->silenceHeld > 0 ? flac->silenceHeld : flac->heldCount;
  if (flac->frameRefused || held <= drop || flac->decodedEnd != frameStart + held) {
    flac->heldCount = 0;
    flac->silenceHeld = 0;
    return false;
  }
  if (flac->silenceHeld > 0) {
    flac->silenceHeld -= drop;
    return true;
  }
  flac->heldFrom = static_cast<int32_t>(drop);
  flac->heldCount -= static_cast<int32_t>(drop);
  return true;
}

int64_t flacFramePosition(void *state) {
  const FlacSource *flac = flacOf(state);
  return flac->decodedEnd - flac->heldCount - flac->silenceHeld;
}

int64_t flacLandmark(void *state) { return flacOf(state)->decodedEnd; }

SourceStep readFlac(void *state, int32_t maxFrames) {
  FlacSource *flac = flacOf(state);
  SourceStep step = {};
  for (int32_t tries = 0; flac->heldCount == 0 && flac->silenceHeld == 0; ++tries) {
    if (flac->frameRefused || tries == fruitlessDecodeLimit) return step;
    FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(flac->decoder);
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED ||
        state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR)
      return step;
    if (!FLAC__stream_decoder_process_single(flac->decoder)) {
      step.frames = -1;
      return step;
    }
  }
  if (flac->silenceHeld > 0) {
    int64_t most = maxFrames < flac->largestBlock ? maxFrames : flac->largestBlock;
    int32_t frames = static_cast<int32_t>(flac->silenceHeld < most ? flac->silenceHeld : most);
    for (int32_t c = 0; c < flac->channels; ++c) flac->planes[c] = flac->silence;
    flac->silenceHeld -= frames;
    return stepOfPlanes(flac, frames);
  }
  int32_t frames = flac->heldCount < maxFrames ? flac->heldCount : maxFrames;
  /* In FLAC's own order, WAV's (the table says so). */
  for (int32_t slot = 0; slot < flac->channels; ++slot)
    flac->planes[slot] =
        flac->frameSamples + static_cast<size_t>(slot) * flac->largestBlock + flac->heldFrom;
  flac->heldFrom += frames;
  flac->heldCount -= frames;
  return stepOfPlanes(flac, frames);
}

/* libFLAC reads one stream: one link, whichever is asked. */
SourceLinkInfo flacLinkInfo(void *state, int32_t /*link*/) {
  const FlacSource *flac = flacOf(state);
  SourceLinkInfo result = {};
  result.formatName = "FLAC in Ogg";
  result.vendor = flac->vendor;
  result.rate = flac->rate;
  result.channels = flac->channels;
  result.nominalBitrate = 0;
  result.present = true;
  return result;
}

int32_t flacCurrentLink(void * /*state*/) { return 0; }

int32_t flacLinkCount(void * /*state*/) { return 1; }

int64_t flacLinkFrames(void *state, int32_t link) {
  const FlacSource *flac = flacOf(state);
  if (link > 0) return -1;
  return flac->totalFrames >= 0 ? flac->totalFrames : -1;
}

double flacSeconds(void *state) {
  const FlacSource *flac = flacOf(state);
  return flac->totalFrames >= 0 ? static_cast<double>(flac->totalFrames) / flac->rate : -1.0;
}

void closeFlac(void *state) {
  FlacSource *flac = flacOf(state);
  FLAC__stream_decoder_finish(flac->decoder);
  freeFlac(flac);
}

} // namespace

const SourceOperations flacSourceOperations = {
    wavChannelOrder,      /* channelOrder */
    false,                /* sizedByDuration */
    false,                /* landmarkTellsPlaces */
    openFlacSource,       /* open */
    openFlacSibling,      /* openSibling */
    readFlac,             /* read */
    flacLinkInfo,         /* linkInfo */
    flacCurrentLink,      /* currentLink */
    flacLinkCount,        /* linkCount */
    flacLinkFrames,       /* linkFrames */
    flacSeconds,          /* seconds */
    flacSeeksWholeFrames, /* seekable */
    seekFlac,             /* seek */
    flacFramePosition,    /* tell */
    flacLandmark,         /* landmark */
    closeFlac,            /* close */
};
