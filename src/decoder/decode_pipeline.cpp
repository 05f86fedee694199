#include "decoder/decode_pipeline.h"

#include "decoder/audio_source.h"
#include "decoder/channel_layout.h"
#include "decoder/link_resampler.h"
#include "decoder/ogg_reader.h"
#include "decoder/sample_interleave.h"

/* Frames asked of the source per decode step. */
enum { maxFramesPerStep = 1024 };

int32_t framesPerDecodeStep(int32_t channels) {
  int32_t fitting = decodeBufferFloats / channels;
  return fitting < maxFramesPerStep ? fitting : maxFramesPerStep;
}

namespace {

int32_t bytesOfFrames(int32_t frames, int32_t channels) {
  return frames * channels * static_cast<int32_t>(sizeof(float));
}

/* Stage 2: a step of a link with another channel count, mapped onto the
 * reader's channels by speaker position (channel_layout.h) in
 * mappedSamples; the planes to go on with. Scaling by the host's full scale
 * comes after, and since it is a power of two the floats are those of
 * mapping at that scale. */
const float *const *mapChannels(OggReader *reader, const SourceStep *step) {
  prepareChannelMap(&reader->channelMap, vorbisChannelLayout(step->channels),
                    vorbisChannelLayout(reader->channels), 1.0f);
  mapChannelStep(&reader->channelMap, step->planes, step->frames, reader->mappedSamples, 1,
                 step->frames);
  for (int32_t c = 0; c < reader->channels; ++c)
    reader->mappedPlanes[c] = reader->mappedSamples + c * step->frames;
  return reader->mappedPlanes;
}

} // namespace

int32_t decodeStep(OggReader *reader, float *target) {
  int32_t channels = reader->channels;
  int32_t room = framesPerDecodeStep(channels);
  LinkResampler *resampler = &reader->linkResampler;
  for (;;) {
    /* Stage 3 first when it has output of its own: a resampled link's tail,
     * or input held over from an earlier step. */
    if (linkResamplerHolds(resampler)) {
      int32_t given = produceResampled(resampler, reader->rate, channels, target, room);
      if (given > 0) return bytesOfFrames(given, channels);
      if (resampler->stopped) return 0;
    }
    /* Stage 1. */
    SourceStep step = readSource(&reader->source, room);
    /* A decoding error ends this read; the next one tries again. */
    if (step.frames < 0) return 0;
    if (step.frames == 0) {
      if (resampler->resampler == nullptr) return 0;
      endResampledInput(resampler);
      continue;
    }
    const float *const *planes = step.planes;
    if (step.channels != channels) planes = mapChannels(reader, &step);
    if (linkResamplerWanted(resampler, step.rate, reader->rate)) {
      holdForResampling(resampler, planes, channels, step.frames, step.link, step.rate);
      continue;
    }
    /* Stage 4. */
    interleaveAtHostScale(planes, channels, step.frames, target);
    return bytesOfFrames(step.frames, channels);
  }
}
