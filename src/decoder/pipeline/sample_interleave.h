/*
 * The last stage of the decode pipeline (decode_pipeline.h): one array per
 * channel at the +/-1.0 scale becomes the host's interleaved floats at
 * +/-32768.0. The multiplication is by a power of two, so it is exact, and
 * nothing is clipped.
 */
#ifndef OGGVORBIS_FLT_SAMPLE_INTERLEAVE_H
#define OGGVORBIS_FLT_SAMPLE_INTERLEAVE_H

#include <stdint.h>

/* target has room for frames * channels floats and needs no alignment
 * beyond a float's. */
void interleaveAtHostScale(const float *const *planes, int32_t channels, int32_t frames,
                           float *target);

#endif
