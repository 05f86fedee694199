/*
 * Conversion of the host's interleaved HostSample bytes into the encoder's
 * per-channel float arrays (full scale +/-1.0). Pure functions, any thread.
 */
#ifndef OGGVORBIS_FLT_SAMPLE_CONVERSION_H
#define OGGVORBIS_FLT_SAMPLE_CONVERSION_H

#include <stdint.h>

/* 1 for the four widths the writer can convert (8, 16, 24, 32), else 0. */
int isConvertibleSampleWidth(int32_t bitsPerSample);

/*
 * Converts frameCount interleaved frames of channelCount samples, each of
 * the width bitsPerSample (one that isConvertibleSampleWidth accepts), from
 * samples into channelArrays[channel][0 .. frameCount - 1]. Nothing is
 * clipped: 32-bit floats beyond the host's full scale stay beyond 1.0.
 */
void convertHostSamples(const unsigned char *samples, int32_t bitsPerSample,
                        int32_t channelCount, int32_t frameCount,
                        float *const *channelArrays);

#endif
