#include "decoder/pipeline/decode_pipeline.h"

#include <string.h>

#include "decoder/pipeline/channel_layout.h"
#include "decoder/pipeline/link_resampler.h"
#include "decoder/pipeline/sample_interleave.h"

/* Stages 2 and 3, which only a file whose links differ in channel count or
 * rate uses: made at the first such step, so that a pipeline of any other
 * file (every sibling of parallel decoding among them) never carries them. */
struct PipelineStages {
  ChannelMap channelMap;                   /* how the last link with another channel count was
                                              mapped (zero: none yet) */
  float mappedSamples[decodeBufferFloats]; /* a step of such a link, mapped */
  float *mappedPlanes[sourceMaxChannels];  /* the channels' arrays in mappedSamples */
  LinkResampler linkResampler;             /* links at another rate */
};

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
 * pipeline's channels by speaker position (channel_layout.h) in
 * mappedSamples; the planes to go on with. Scaling by the host's full scale
 * comes after, and since it is a power of two the floats are those of
 * mapping at that scale. */
const float *const *mapChannels(PipelineStages *stages, const SourceStep *step, int32_t channels) {
  prepareChannelMap(&stages->channelMap, vorbisChannelLayout(step->channels),
                    vorbisChannelLayout(channels), 1.0f);
  mapChannelStep(&stages->channelMap, step->planes, step->frames, stages->mappedSamples, 1,
                 step->frames);
  for (int32_t c = 0; c < channels; ++c)
    stages->mappedPlanes[c] = stages->mappedSamples + c * step->frames;
  return stages->mappedPlanes;
}

/* Copies up to wanted bytes of the leftovers to destination; returns how
 * many were copied. */
int32_t deliverCarry(DecodePipeline *pipeline, unsigned char *destination, int32_t wanted) {
  int32_t amount = pipeline->carryCount < wanted ? pipeline->carryCount : wanted;
  memcpy(destination,
         reinterpret_cast<const unsigned char *>(pipeline->decodeBuffer) + pipeline->carryOffset,
         amount);
  pipeline->carryCount -= amount;
  pipeline->carryOffset = pipeline->carryCount == 0 ? 0 : pipeline->carryOffset + amount;
  return amount;
}

/* Whether a whole step may be decoded straight into memory at
 * destination: it must have room for the largest step, and floats there
 * must be aligned as floats are. */
bool fitsWholeStep(const DecodePipeline *pipeline, const unsigned char *destination, int32_t room) {
  int32_t largestStep = framesPerDecodeStep(pipeline->channels) * pipeline->channels *
                        static_cast<int32_t>(sizeof(float));
  return room >= largestStep && reinterpret_cast<uintptr_t>(destination) % alignof(float) == 0;
}

/* readPipeline's loop. Given a run, it stops before a step whose link
 * differs from the link of the bytes already delivered, keeps that step
 * over, and says so in the run, with the link of what it delivered. */
int32_t deliverSteps(DecodePipeline *pipeline, unsigned char *destination, int32_t byteCount,
                     PipelineLinkRun *run) {
  int32_t delivered = 0;
  /* The leftovers are of the step decoded last, whose link the last
   * delivery recorded. */
  if (run != nullptr) {
    run->link = pipeline->link;
    run->anotherLinkWaits = false;
  }
  if (pipeline->carryCount > 0) {
    delivered += deliverCarry(pipeline, destination, byteCount);
    if (delivered == byteCount) return delivered;
  }
  while (delivered < byteCount) {
    int32_t room = byteCount - delivered;
    unsigned char *stepStart = destination + delivered;
    const bool straight = fitsWholeStep(pipeline, stepStart, room);
    int32_t produced = decodeStep(
        pipeline, straight ? reinterpret_cast<float *>(stepStart) : pipeline->decodeBuffer);
    if (produced == 0) return delivered;
    if (run != nullptr) {
      const int32_t stepLink = sourceCurrentLink(&pipeline->source);
      if (delivered > 0 && stepLink != run->link) {
        if (straight) memcpy(pipeline->decodeBuffer, stepStart, static_cast<size_t>(produced));
        pipeline->carryOffset = 0;
        pipeline->carryCount = produced;
        run->anotherLinkWaits = true;
        return delivered;
      }
      run->link = stepLink;
    }
    if (straight) {
      delivered += produced;
      continue;
    }
    pipeline->carryOffset = 0;
    pipeline->carryCount = produced;
    delivered += deliverCarry(pipeline, stepStart, room);
  }
  return delivered;
}

} // namespace

bool openPipeline(DecodePipeline *pipeline, HANDLE file) {
  /* The libraries decide what the file is. Until one succeeds the handle is
   * ours to close; afterwards closeSource closes it. */
  if (!openSource(&pipeline->source, file)) {
    CloseHandle(file);
    return false;
  }
  SourceLinkInfo first = sourceLinkInfo(&pipeline->source, 0);
  if (!first.present || first.rate <= 0 || first.channels <= 0) {
    closeSource(&pipeline->source);
    return false;
  }
  pipeline->channels = first.channels;
  pipeline->rate = first.rate;
  pipeline->link = sourceCurrentLink(&pipeline->source);
  return true;
}

bool openSiblingPipelineSource(DecodePipeline *sibling, const DecodePipeline *original,
                               const std::atomic<bool> *stopReads) {
  sibling->channels = original->channels;
  sibling->rate = original->rate;
  return openSiblingSource(&sibling->source, &original->source, stopReads);
}

int32_t decodeStep(DecodePipeline *pipeline, float *target) {
  const int32_t channels = pipeline->channels;
  const int32_t room = framesPerDecodeStep(channels);
  for (;;) {
    LinkResampler *resampler =
        pipeline->stages != nullptr ? &pipeline->stages->linkResampler : nullptr;
    /* Stage 3 first when it has output of its own: a resampled link's tail,
     * or input held over from an earlier step. */
    if (resampler != nullptr && linkResamplerHolds(resampler)) {
      int32_t given = produceResampled(resampler, pipeline->rate, channels, target, room);
      if (given > 0) return bytesOfFrames(given, channels);
      if (resampler->stopped) return 0;
    }
    /* Stage 1. */
    SourceStep step = readSource(&pipeline->source, room);
    /* A decoding error ends this read; the next one tries again. */
    if (step.frames < 0) return 0;
    if (step.frames == 0) {
      if (resampler == nullptr || resampler->resampler == nullptr) return 0;
      endResampledInput(resampler);
      continue;
    }
    if (resampler == nullptr && (step.channels != channels || step.rate != pipeline->rate)) {
      pipeline->stages =
          static_cast<PipelineStages *>(LocalAlloc(LMEM_ZEROINIT, sizeof(PipelineStages)));
      /* No memory for the stages: this read ends without the step, as on
       * a decoding error. */
      if (pipeline->stages == nullptr) return 0;
      resampler = &pipeline->stages->linkResampler;
    }
    const float *inVorbisOrder[namedLayoutChannels];
    if (sourceChannelOrder(&pipeline->source) == wavChannelOrder &&
        step.channels <= namedLayoutChannels) {
      for (int32_t slot = 0; slot < step.channels; ++slot)
        inVorbisOrder[vorbisChannelOfWavSlot(step.channels, slot)] = step.planes[slot];
      step.planes = inVorbisOrder;
    }
    const float *const *planes = step.planes;
    if (step.channels != channels) planes = mapChannels(pipeline->stages, &step, channels);
    if (resampler != nullptr && linkResamplerWanted(resampler, step.rate, pipeline->rate)) {
      holdForResampling(resampler, planes, channels, step.frames, step.link, step.rate);
      continue;
    }
    /* Stage 4. */
    interleaveAtHostScale(planes, channels, step.frames, target);
    return bytesOfFrames(step.frames, channels);
  }
}

int32_t readPipeline(DecodePipeline *pipeline, unsigned char *destination, int32_t byteCount) {
  int32_t delivered = deliverSteps(pipeline, destination, byteCount, nullptr);
  pipeline->link = sourceCurrentLink(&pipeline->source);
  return delivered;
}

int32_t readPipelineWithinLink(DecodePipeline *pipeline, unsigned char *destination,
                               int32_t byteCount, PipelineLinkRun *run) {
  int32_t delivered = deliverSteps(pipeline, destination, byteCount, run);
  pipeline->link = sourceCurrentLink(&pipeline->source);
  return delivered;
}

bool seekPipeline(DecodePipeline *pipeline, int64_t frame) {
  pipeline->carryOffset = 0;
  pipeline->carryCount = 0;
  return seekSource(&pipeline->source, frame);
}

int64_t pipelineSourceFrame(DecodePipeline *pipeline) {
  return sourceFramePosition(&pipeline->source);
}

int64_t pipelineLandmark(DecodePipeline *pipeline) { return sourceLandmark(&pipeline->source); }

int64_t framesPlannedForSiblings(DecodePipeline *pipeline) {
  AudioSource *source = &pipeline->source;
  if (!sourceHasSiblings(source)) return 0;
  for (int32_t link = 0; link < sourceLinkCount(source); ++link) {
    SourceLinkInfo info = sourceLinkInfo(source, link);
    if (!info.present || info.rate != pipeline->rate || info.channels != pipeline->channels)
      return 0;
  }
  int64_t frames = sourceLinkFrames(source, -1);
  return frames > 0 ? frames : 0;
}

void closePipeline(DecodePipeline *pipeline) {
  /* Closes the file unless the source is a sibling's; leftovers are
   * discarded. */
  closeSource(&pipeline->source);
  if (pipeline->stages != nullptr) {
    clearLinkResampler(&pipeline->stages->linkResampler);
    LocalFree(pipeline->stages);
    pipeline->stages = nullptr;
  }
}
