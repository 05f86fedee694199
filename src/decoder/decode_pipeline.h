/*
 * The decode pipeline: the path of a sample from the file to the host's
 * buffer, stage by stage.
 *
 *   1. Source (audio_source.h): the codec library of the file (Vorbis,
 *      Opus, FLAC in Ogg; vorbis_source.cpp, opus_source.cpp,
 *      flac_source.cpp) gives the next step: one float array per channel
 *      at +/-1.0, with its link's rate and channel count. Lost data is
 *      passed over inside the source. A file whose links are of different
 *      codecs is read one run of links after the other (codec_chain.h).
 *   2. Map channels (channel_layout.h): a link whose channel count differs
 *      from the first link's is mapped onto the first link's layout by
 *      speaker position (downmixed or upmixed).
 *   3. Resample (link_resampler.h): a link at another rate than the first
 *      link's is resampled to it.
 *   4. Interleave (sample_interleave.h): the arrays become the host's
 *      interleaved floats at +/-32768.0 (the resampler writes these itself).
 *
 * decodeStep below runs one step through the stages. Both ways of reading
 * use it: the host's thread decoding on demand, and the workers that decode
 * a Vorbis file in segments, each with a source of its own
 * (parallel_decode.h). The read loop that serves the host's
 * request in any byte count, with the bytes of a step that did not fit
 * kept for the next call, is readReader in ogg_reader.cpp.
 */
#ifndef OGGVORBIS_FLT_DECODE_PIPELINE_H
#define OGGVORBIS_FLT_DECODE_PIPELINE_H

#include <stdint.h>

/* Floats of one decode step: 1024 frames of up to 4 channels, or fewer
 * frames of more channels (see framesPerDecodeStep). */
enum { decodeBufferFloats = 4096 };

/* Frames asked of the source per decode step: at most 1024, and never more
 * than decodeBufferFloats holds, so a step of any stream (up to 255
 * channels) is whole interleaved frames. */
int32_t framesPerDecodeStep(int32_t channels);

struct OggReader;

/* Decodes one step of the reader's file into target, which has room for
 * framesPerDecodeStep(channels) * channels floats and needs no alignment
 * beyond a float's. Frames have the reader's channels and rate whatever
 * link the source is in. Returns the bytes written, or 0 at the end of the
 * stream or on a decoding error. Uses the reader's source, mappedSamples
 * and linkResampler. */
int32_t decodeStep(OggReader *reader, float *target);

#endif
