/*
 * One decode step: the library's next block of audio, interleaved and
 * scaled to the host's +/-32768.0 in a buffer of the caller's. Both ways of
 * reading use it: the host's thread decoding on demand, and the worker that
 * decodes ahead of the host. Every transformation of a step (the link
 * resampler) belongs here.
 */
#ifndef OGGVORBIS_FLT_DECODE_STEP_H
#define OGGVORBIS_FLT_DECODE_STEP_H

#include <stdint.h>

#include <vorbis/vorbisfile.h>

/* Floats of one decode step: 1024 frames of up to 4 channels, or fewer
 * frames of more channels (see framesPerDecodeStep). */
enum { decodeBufferFloats = 4096 };

/* Frames asked of the library per decode step: at most 1024, and never more
 * than decodeBufferFloats holds, so a step of any stream the library decodes
 * (up to 255 channels) is whole interleaved frames. */
int32_t framesPerDecodeStep(int32_t channels);

struct OggReader;

/* Decodes one step of the reader's file into target, which has room for
 * framesPerDecodeStep(channels) * channels floats and needs no alignment
 * beyond a float's. Frames have the reader's channels whatever link the
 * library is in: a link in another layout is mapped onto the first link's
 * (channel_layout.h); links at another rate come through the link
 * resampler, which works in the reader's decodeBuffer. Returns the
 * bytes written, or 0 at the end of the stream or on a decoding error; lost
 * data is passed over. Uses the reader's vorbisFile, channelMap,
 * linkResampler and decodeBuffer. */
int32_t decodeStep(OggReader *reader, float *target);

#endif
