/*
 * Links of a chained file that the reader cannot hand over as decoded: a
 * link at another sample rate than the first link's is resampled to the
 * first link's rate (speexdsp's resampler), its channels mapped onto the
 * first link's layout first (channel_layout.h). Links at the first link's
 * rate take the reader's own path; only the first step of one that follows
 * a resampled link comes here (the resampled link's tail goes first),
 * copied as the reader's path would copy it. A file whose links all share
 * one rate never comes here.
 *
 * The reader's decode step asks linkResamplerHolds() before it decodes
 * (continueLinkStep() then does the step) and linkResamplerWanted() after
 * (convertLinkStep() then does it); either reads further from the library
 * itself when a step of input gives no output yet.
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

/* Same capacity as the reader's decodeBuffer (decodeBufferFloats). */
enum { linkResamplerHeldFloats = 4096 };

/* Lives inside the zero-filled OggReader; all zero is "no link here". */
struct LinkResampler {
  SpeexResamplerState *resampler; /* of the link being resampled; null when none. Made and
                                     freed only by the library's init and destroy */
  int32_t link;                   /* number of the link being resampled */
  int32_t linkRate;               /* its sample rate */
  int32_t linkChannels;           /* its channels resampled: the reader's */
  int64_t linkInputFrames;        /* frames of that link given to the resampler so far */
  int64_t linkOutputFrames;       /* frames of that link delivered so far */
  bool linkEnded;                 /* its input is complete: the rest comes from its tail */
  bool stopped;                   /* a link whose rate cannot be converted: the stream ends */

  /* One decode step of input, waiting to be converted. */
  int32_t heldLink;     /* the link it belongs to */
  int32_t heldRate;     /* that link's sample rate */
  int32_t heldChannels; /* channels held: the reader's (the link's mapped onto them) */
  int32_t heldStride;   /* floats from one held channel to the next */
  int32_t heldFrom;     /* first frame not yet converted */
  int32_t heldCount;    /* frames from heldFrom on not yet converted */
  float heldInput[linkResamplerHeldFloats]; /* per channel, at the host's scale */
};

struct OggReader;

/* True when the resampler has output to give without new input (or the
 * stream has stopped at a link it cannot convert). */
bool linkResamplerHolds(const OggReader *reader);

/* After a decode from the library (frames as ov_read_float returned them,
 * holes passed over): true when this step belongs to the converter. */
bool linkResamplerWanted(OggReader *reader, long frames);

/* One decode step into the reader's decodeBuffer, from the library's
 * output of this step: its arrays, its frame count (0 at the end of the
 * stream, negative on an error) and its link number. Returns the bytes
 * produced, 0 only at the end of the stream, on a decoding error or once
 * stopped. */
int32_t convertLinkStep(OggReader *reader, float **pcm, long frames, int link);

/* The same when the converter holds output: no new input of the reader's. */
int32_t continueLinkStep(OggReader *reader);

/* Releases the resampler, if any; at close. */
void clearLinkResampler(LinkResampler *converter);

#endif
