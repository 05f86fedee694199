/*
 * Conversion of the host's interleaved HostSample bytes into the encoder's
 * per-channel float arrays (full scale +/-1.0). Pure functions, any thread.
 */
#ifndef OGGVORBIS_FLT_SAMPLE_CONVERSION_H
#define OGGVORBIS_FLT_SAMPLE_CONVERSION_H

#include <stdint.h>

/*
 * The largest magnitude a 32-bit float sample reaches the encoder with, at
 * the encoder's scale (full scale 1.0): 64 times full scale, far beyond
 * anything a host keeps over full scale, so genuine floats stay unclipped.
 * Measured with the sanitizer build (UndefinedBehaviorSanitizer with
 * signed-integer and float-cast overflow checks, signed arithmetic not
 * wrapped), sweeping powers of two over noise, square waves, DC, single
 * spikes and sines up to just below half the rate, at 8 to 192 kHz, VBR
 * -0.1 to 1.0, ABR 44 kbps, CBR 48 and 320 kbps: the encoder's int
 * arithmetic (the square of a quantised residue value) first overflows at
 * 2^12 times full scale (a sine at 0.47 of the rate, CBR 48 kbps), its
 * float-to-int conversions at 2^22; nothing at 2^11 and below. The limit
 * stays 64 times under the first overflow.
 */
const float encoderSampleLimit = 64.0f;

/* Whether the writer can convert this width (8, 16, 24 or 32 bits). */
bool isConvertibleSampleWidth(int32_t bitsPerSample);

/*
 * Converts frameCount interleaved frames of channelCount samples, each of
 * the width bitsPerSample (one that isConvertibleSampleWidth accepts), from
 * samples into channelArrays[channel][0 .. frameCount - 1]. Integer
 * widths give exact fractions. 32-bit floats beyond the host's full scale
 * stay beyond 1.0 up to +/-encoderSampleLimit (that many times the host's
 * full scale); larger magnitudes and infinities are held at the limit, and NaN
 * becomes 0.
 */
void convertHostSamples(const unsigned char *samples, int32_t bitsPerSample, int32_t channelCount,
                        int32_t frameCount, float *const *channelArrays);

#endif
