/*
 * The resampling stage of the decode pipeline (decode_pipeline.h): a link of
 * a chained file at another sample rate than the first link's is resampled
 * to the first link's rate (speexdsp's resampler). Its input is a step whose
 * channels were already mapped onto the output's; links at the output rate
 * never come here, except the first step of one that follows a resampled
 * link (the resampled link's tail goes first), which is passed on unchanged.
 * A file whose links all share one rate never comes here.
 *
 * Frame counts: a resampled link of N frames at rate r is delivered as
 * round(N x R / r) frames at the output rate R (halves up), whatever the
 * request sizes. The resampler's delay is skipped at the link's start, and
 * at its end the resampler is run on silence until the link's count is
 * reached and cut there; nothing of one link spills into the next.
 */
#ifndef OGGVORBIS_FLT_LINK_RESAMPLER_H
#define OGGVORBIS_FLT_LINK_RESAMPLER_H

#include <stdint.h>

#include <speex/speex_resampler.h>

/* Floats of one held step: the same capacity as a pipeline step. */
enum { linkResamplerHeldFloats = 4096 };

/* Lives inside the decode pipeline's zero-filled stages; all zero is "no link here". */
struct LinkResampler {
  SpeexResamplerState *resampler; /* of the link being resampled; null when none. Made and
                                     freed only by the library's init and destroy */
  int32_t link;                   /* number of the link being resampled */
  int32_t linkRate;               /* its sample rate */
  int64_t linkInputFrames;        /* frames of that link given to the resampler so far */
  int64_t linkOutputFrames;       /* frames of that link delivered so far */
  bool linkEnded;                 /* its input is complete: the rest comes from its tail */
  bool stopped;                   /* a link whose rate cannot be converted: the stream ends */

  /* One step of input, waiting to be converted. */
  int32_t heldLink;                         /* the link it belongs to */
  int32_t heldRate;                         /* that link's sample rate */
  int32_t heldStride;                       /* floats from one held channel to the next */
  int32_t heldFrom;                         /* first frame not yet converted */
  int32_t heldCount;                        /* frames from heldFrom on not yet converted */
  float heldInput[linkResamplerHeldFloats]; /* per channel, at the host's scale */
};

/* True when the stage has output to give without new input, or has
 * stopped at a link it cannot convert. */
bool linkResamplerHolds(const LinkResampler *converter);

/* True when a step of a link at stepRate belongs to this stage: its rate
 * differs from the output's, or a resampled link is under way. */
bool linkResamplerWanted(const LinkResampler *converter, int32_t stepRate, int32_t outputRate);

/* Takes one step (planes of `channels` channels, the output's, at the
 * +/-1.0 scale, frames * channels <= linkResamplerHeldFloats); nothing may
 * be held (linkResamplerHolds false). */
void holdForResampling(LinkResampler *converter, const float *const *planes, int32_t channels,
                       int32_t frames, int32_t link, int32_t rate);

/* The source has ended: a link under way ends here and its tail follows. */
void endResampledInput(LinkResampler *converter);

/* Frames of the next step, interleaved at the host's scale into target
 * (room for `room` frames of `channels`), from what is held; 0 when more
 * input is needed or once stopped. */
int32_t produceResampled(LinkResampler *converter, int32_t outputRate, int32_t channels,
                         float *target, int32_t room);

/* Releases the resampler, if any; at close. */
void clearLinkResampler(LinkResampler *converter);

#endif
