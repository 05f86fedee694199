/*
 * The resampling stage (see link_resampler.h).
 *
 * Each step of input is first held here, scaled to the host's +/-32768.0
 * (an exact multiplication), because one step of a link resampled upwards
 * can give more frames than a step's output takes; the held frames are
 * converted over as many steps as they need before more input is taken.
 */
#include "decoder/pipeline/link_resampler.h"

#include "filter_types.h"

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
  return whole * outputRate +
         (2 * rest * outputRate + linkRate) / (2 * static_cast<int64_t>(linkRate));
}

/* A held step at the output rate: copied as it came. */
int32_t deliverHeldAsDecoded(LinkResampler *converter, int32_t channels, float *target) {
  int32_t frames = converter->heldCount;
  for (int32_t c = 0; c < channels; ++c) {
    const float *source = converter->heldInput + c * converter->heldStride + converter->heldFrom;
    float *into = target + c;
    for (int32_t i = 0; i < frames; ++i) into[i * channels] = source[i];
  }
  converter->heldFrom = 0;
  converter->heldCount = 0;
  return frames;
}

bool beginResampledLink(LinkResampler *converter, int32_t outputRate, int32_t channels) {
  int32_t from = converter->heldRate;
  int32_t to = outputRate;
  if (from <= 0 || to <= 0) return false;
  if (from / to >= largestRateRatio || to / from >= largestRateRatio) return false;
  int error = 0;
  converter->resampler =
      speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(from),
                           static_cast<spx_uint32_t>(to), resamplerQuality, &error);
  if (converter->resampler == nullptr) return false;
  /* Straight into the output, interleaved; the first output frame is the
   * link's first instant, not the filter's delay. */
  speex_resampler_set_output_stride(converter->resampler, static_cast<spx_uint32_t>(channels));
  speex_resampler_skip_zeros(converter->resampler);
  converter->link = converter->heldLink;
  converter->linkRate = from;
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

/* Runs every channel through the resampler, from the held input (or
 * silence, for an input stride of 0) into target; the channels run in step,
 * so each takes and gives as many frames as the first. Returns the frames
 * given. */
int32_t resample(LinkResampler *converter, int32_t channels, int32_t inputStride,
                 spx_uint32_t available, float *target, int32_t room, spx_uint32_t *taken) {
  spx_uint32_t given = 0;
  *taken = 0;
  for (int32_t c = 0; c < channels; ++c) {
    const float *input =
        inputStride == 0 ? silence : converter->heldInput + c * inputStride + converter->heldFrom;
    spx_uint32_t inputFrames = available;
    spx_uint32_t outputFrames = static_cast<spx_uint32_t>(room);
    speex_resampler_process_float(converter->resampler, static_cast<spx_uint32_t>(c), input,
                                  &inputFrames, target + c, &outputFrames);
    *taken = inputFrames;
    given = outputFrames;
  }
  converter->linkOutputFrames += given;
  return static_cast<int32_t>(given);
}

int32_t resampleHeld(LinkResampler *converter, int32_t channels, float *target, int32_t room) {
  spx_uint32_t taken = 0;
  int32_t given = resample(converter, channels, converter->heldStride,
                           static_cast<spx_uint32_t>(converter->heldCount), target, room, &taken);
  converter->linkInputFrames += taken;
  converter->heldCount -= static_cast<int32_t>(taken);
  converter->heldFrom =
      converter->heldCount == 0 ? 0 : converter->heldFrom + static_cast<int32_t>(taken);
  return given;
}

/* The ended link's last frames: the filter's delay, flushed with silence up
 * to the link's own count. The delay always exceeds the rounding, so the
 * count is never passed while the link's own input is still coming. */
int32_t resampleTail(LinkResampler *converter, int32_t outputRate, int32_t channels, float *target,
                     int32_t room) {
  int64_t remaining =
      outputFramesOfLink(converter->linkInputFrames, converter->linkRate, outputRate) -
      converter->linkOutputFrames;
  if (remaining <= 0) return 0;
  int32_t wanted = remaining < room ? static_cast<int32_t>(remaining) : room;
  spx_uint32_t taken = 0;
  return resample(converter, channels, 0, endlessSilence, target, wanted, &taken);
}

} // namespace

bool linkResamplerHolds(const LinkResampler *converter) {
  return converter->stopped || converter->linkEnded || converter->heldCount > 0;
}

bool linkResamplerWanted(const LinkResampler *converter, int32_t stepRate, int32_t outputRate) {
  /* A resampled link under way: the next link's start must be seen here. */
  return converter->resampler != nullptr || stepRate != outputRate;
}

void holdForResampling(LinkResampler *converter, const float *const *planes, int32_t channels,
                       int32_t frames, int32_t link, int32_t rate) {
  converter->heldLink = link;
  converter->heldRate = rate;
  converter->heldStride = frames;
  converter->heldFrom = 0;
  converter->heldCount = frames;
  for (int32_t c = 0; c < channels; ++c) {
    float *target = converter->heldInput + c * frames;
    for (int32_t i = 0; i < frames; ++i) target[i] = planes[c][i] * HOST_FLOAT_FULL_SCALE;
  }
}

void endResampledInput(LinkResampler *converter) {
  if (converter->resampler != nullptr) converter->linkEnded = true;
}

int32_t produceResampled(LinkResampler *converter, int32_t outputRate, int32_t channels,
                         float *target, int32_t room) {
  for (;;) {
    if (converter->stopped) return 0;
    bool nextLinkHeld = converter->heldCount > 0 && converter->heldLink != converter->link;
    if (converter->resampler != nullptr && (converter->linkEnded || nextLinkHeld)) {
      int32_t tail = resampleTail(converter, outputRate, channels, target, room);
      if (tail > 0) return tail;
      endResampledLink(converter);
      continue;
    }
    if (converter->heldCount == 0) return 0;
    if (converter->heldRate == outputRate) return deliverHeldAsDecoded(converter, channels, target);
    if (converter->resampler == nullptr && !beginResampledLink(converter, outputRate, channels)) {
      converter->stopped = true;
      return 0;
    }
    /* The filter's delay takes the link's first frames without output. */
    int32_t given = resampleHeld(converter, channels, target, room);
    if (given > 0) return given;
  }
}

void clearLinkResampler(LinkResampler *converter) {
  if (converter->resampler != nullptr) speex_resampler_destroy(converter->resampler);
  converter->resampler = nullptr;
}
