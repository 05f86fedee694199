/*
 * The link resampler: delivers the links of a chained file that are not in
 * the first link's format (see link_resampler.h).
 *
 * Each step of input from the library is first held here, mapped onto the
 * reader's channels and scaled to the host's +/-32768.0 (channel_layout.h),
 * because one step of a link resampled upwards can give more frames than
 * decodeBuffer takes; the held frames are converted over as many decode
 * steps as they need before the library is asked for more.
 */
#include "decoder/link_resampler.h"

#include "decoder/channel_layout.h"
#include "decoder/ogg_reader.h"

/* One decode step of the library's output, for as many channels as the
 * reader delivers or fewer, must fit what is held. */
static_assert(linkResamplerHeldFloats >= decodeBufferFloats, "heldInput is smaller than a decode step");

namespace {

/* speexdsp's "desktop" quality: on a sweep to 90 % of the lower Nyquist
 * frequency its error stays near -107 dB (RMS), its peaks at the level of
 * 16-bit quantisation; better settings cost 2 to 14 times as much (the
 * measurements are in bench/README.md). */
const int resamplerQuality = SPEEX_RESAMPLER_QUALITY_DESKTOP;

/* Links this many times faster or slower than the first, or more, are not
 * converted: the filter grows with the ratio, and no real recording mixes
 * such rates (8 kHz in a 192 kHz file is 24). The stream ends there. */
enum { largestRateRatio = 32 };

/* The resampler reads silence from a null input. */
const float *const silence = nullptr;

/* More silence than a tail ever needs; the resampler takes only as much as
 * fills the room it is given. */
const spx_uint32_t endlessSilence = 0x7FFFFFFF;

/* round(frames x outputRate / linkRate), halves up, without overflow for
 * every count a file can hold: the quotient and the remainder apart. */
int64_t outputFramesOfLink(int64_t frames, int32_t linkRate, int32_t outputRate) {
  int64_t whole = frames / linkRate;
  int64_t rest = frames % linkRate;
  return whole * outputRate + (2 * rest * outputRate + linkRate) / (2 * static_cast<int64_t>(linkRate));
}

long readLibrary(OggReader *reader, float ***pcm, int *link) {
  long frames;
  do {
    frames = ov_read_float(&reader->vorbisFile, pcm, framesPerDecodeStep(reader->channels), link);
  } while (frames == OV_HOLE);
  return frames;
}

/* Takes one step of the library's output; nothing may be held already. */
void hold(OggReader *reader, float **pcm, long frames, int link) {
  LinkResampler *converter = &reader->linkResampler;
  const vorbis_info *info = ov_info(&reader->vorbisFile, -1);
  int32_t linkChannels = info != nullptr ? info->channels : 0;
  converter->heldLink = link;
  converter->heldRate = info != nullptr ? static_cast<int32_t>(info->rate) : reader->rate;
  converter->heldChannels = reader->channels;
  /* The library returns at most the frames asked, which fit decodeBuffer,
   * and so fit here once mapped onto the reader's channels. */
  converter->heldStride = framesPerDecodeStep(reader->channels);
  converter->heldFrom = 0;
  converter->heldCount = static_cast<int32_t>(frames);
  prepareChannelMap(&reader->channelMap, vorbisChannelLayout(linkChannels),
                    vorbisChannelLayout(reader->channels), HOST_FLOAT_FULL_SCALE);
  mapChannelStep(&reader->channelMap, pcm, converter->heldCount, converter->heldInput, 1,
                 converter->heldStride);
}

/* A held link at the output rate: copied as decoded. */
int32_t deliverHeldAsDecoded(OggReader *reader) {
  LinkResampler *converter = &reader->linkResampler;
  int32_t channels = reader->channels;
  int32_t frames = converter->heldCount;
  for (int32_t c = 0; c < converter->heldChannels; ++c) {
    const float *source = converter->heldInput + c * converter->heldStride + converter->heldFrom;
    float *target = reader->decodeBuffer + c;
    for (int32_t i = 0; i < frames; ++i) target[i * channels] = source[i];
  }
  converter->heldFrom = 0;
  converter->heldCount = 0;
  return frames;
}

bool beginResampledLink(OggReader *reader) {
  LinkResampler *converter = &reader->linkResampler;
  int32_t from = converter->heldRate;
  int32_t to = reader->rate;
  if (from <= 0 || to <= 0) return false;
  if (from / to >= largestRateRatio || to / from >= largestRateRatio) return false;
  int error = 0;
  converter->resampler = speex_resampler_init(static_cast<spx_uint32_t>(converter->heldChannels),
                                              static_cast<spx_uint32_t>(from),
                                              static_cast<spx_uint32_t>(to), resamplerQuality, &error);
  if (converter->resampler == nullptr) return false;
  /* Straight into decodeBuffer, interleaved; the first output frame is the
   * link's first instant, not the filter's delay. */
  speex_resampler_set_output_stride(converter->resampler, static_cast<spx_uint32_t>(reader->channels));
  speex_resampler_skip_zeros(converter->resampler);
  converter->link = converter->heldLink;
  converter->linkRate = from;
  converter->linkChannels = converter->heldChannels;
  converter->linkInputFrames = 0;
  converter->linkOutputFrames = 0;
  converter->linkEnded = false;
  return true;
}

void endResampledLink(LinkResampler *converter) {
  clearLinkResampler(converter);
  converter->linkEnded = false;
  converter->linkInputFrames = 0;
  converter->linkOutputFrames = 0;
}

/* Runs every channel of the resampled link through the resampler, from the
 * held input (or silence, for an input stride of 0) into decodeBuffer; the
 * channels run in step, so each takes and gives as many frames as the
 * first. Returns the frames given. */
int32_t resample(OggReader *reader, int32_t inputStride, spx_uint32_t available, int32_t room,
                 spx_uint32_t *taken) {
  LinkResampler *converter = &reader->linkResampler;
  spx_uint32_t given = 0;
  *taken = 0;
  for (int32_t c = 0; c < converter->linkChannels; ++c) {
    const float *input =
        inputStride == 0 ? silence
                         : converter->heldInput + c * inputStride + converter->heldFrom;
    spx_uint32_t inputFrames = available;
    spx_uint32_t outputFrames = static_cast<spx_uint32_t>(room);
    speex_resampler_process_float(converter->resampler, static_cast<spx_uint32_t>(c), input,
                                  &inputFrames, reader->decodeBuffer + c, &outputFrames);
    *taken = inputFrames;
    given = outputFrames;
  }
  converter->linkOutputFrames += given;
  return static_cast<int32_t>(given);
}

int32_t resampleHeld(OggReader *reader, int32_t room) {
  LinkResampler *converter = &reader->linkResampler;
  spx_uint32_t taken = 0;
  int32_t given = resample(reader, converter->heldStride,
                           static_cast<spx_uint32_t>(converter->heldCount), room, &taken);
  converter->linkInputFrames += taken;
  converter->heldCount -= static_cast<int32_t>(taken);
  converter->heldFrom = converter->heldCount == 0 ? 0 : converter->heldFrom + static_cast<int32_t>(taken);
  return given;
}

/* The ended link's last frames: the filter's delay, flushed with silence up
 * to the link's own count. The delay always exceeds the rounding, so the
 * count is never passed while the link's own input is still coming. */
int32_t resampleTail(OggReader *reader, int32_t room) {
  LinkResampler *converter = &reader->linkResampler;
  int64_t remaining =
      outputFramesOfLink(converter->linkInputFrames, converter->linkRate, reader->rate) -
      converter->linkOutputFrames;
  if (remaining <= 0) return 0;
  int32_t wanted = remaining < room ? static_cast<int32_t>(remaining) : room;
  spx_uint32_t taken = 0;
  return resample(reader, 0, endlessSilence, wanted, &taken);
}

/* Frames of the next step into decodeBuffer, from what is held or pending;
 * 0 when more input is needed (or the stream has stopped). */
int32_t produce(OggReader *reader) {
  LinkResampler *converter = &reader->linkResampler;
  int32_t room = framesPerDecodeStep(reader->channels);
  for (;;) {
    if (converter->stopped) return 0;
    bool nextLinkHeld = converter->heldCount > 0 && converter->heldLink != converter->link;
    if (converter->resampler != nullptr && (converter->linkEnded || nextLinkHeld)) {
      int32_t tail = resampleTail(reader, room);
      if (tail > 0) return tail;
      endResampledLink(converter);
      continue;
    }
    if (converter->heldCount == 0) return 0;
    if (converter->heldRate == reader->rate) return deliverHeldAsDecoded(reader);
    if (converter->resampler == nullptr && !beginResampledLink(reader)) {
      converter->stopped = true;
      return 0;
    }
    /* The filter's delay takes the link's first frames without output. */
    int32_t given = resampleHeld(reader, room);
    if (given > 0) return given;
  }
}

int32_t bytesOfFrames(const OggReader *reader, int32_t frames) {
  return frames * reader->channels * static_cast<int32_t>(sizeof(float));
}

} // namespace

bool linkResamplerHolds(const OggReader *reader) {
  const LinkResampler *converter = &reader->linkResampler;
  return converter->stopped || converter->linkEnded || converter->heldCount > 0;
}

bool linkResamplerWanted(OggReader *reader, long frames) {
  /* A resampled link under way: its end must be seen here. */
  if (reader->linkResampler.resampler != nullptr) return true;
  if (frames <= 0) return false;
  const vorbis_info *info = ov_info(&reader->vorbisFile, -1);
  if (info == nullptr) return false;
  return static_cast<int32_t>(info->rate) != reader->rate;
}

int32_t continueLinkStep(OggReader *reader) {
  int32_t given = produce(reader);
  if (given > 0 || reader->linkResampler.stopped) return bytesOfFrames(reader, given);
  float **pcm = nullptr;
  int link = 0;
  long frames = readLibrary(reader, &pcm, &link);
  return convertLinkStep(reader, pcm, frames, link);
}

int32_t convertLinkStep(OggReader *reader, float **pcm, long frames, int link) {
  LinkResampler *converter = &reader->linkResampler;
  for (;;) {
    /* A decoding error ends this read; the next one tries again. */
    if (frames < 0) return 0;
    if (frames == 0) {
      if (converter->resampler != nullptr) converter->linkEnded = true;
    } else {
      hold(reader, pcm, frames, link);
    }
    int32_t given = produce(reader);
    if (given > 0) return bytesOfFrames(reader, given);
    if (converter->stopped || frames == 0) return 0;
    frames = readLibrary(reader, &pcm, &link);
  }
}

void clearLinkResampler(LinkResampler *converter) {
  if (converter->resampler != nullptr) speex_resampler_destroy(converter->resampler);
  converter->resampler = nullptr;
}
