/*
 * Mapping a link's channels onto the reader's layout (channel_layout.h).
 *
 * The coefficients are those of the Ogg Opus format's stereo downmix (RFC
 * 7845, section 5.1.1.5), which opusfile's op_read_float_stereo applies: a
 * centre speaker and the low-frequency channel at -3 dB on both fronts, a
 * surround or rear speaker at sqrt(3)/2 on its own side and 1/2 on the
 * other, a rear centre at sqrt(3)/2 x -3 dB on both; then every output is
 * scaled so that its coefficients sum to at most 1 for inputs of up to 4
 * channels and at most 2 for 5 to 8 (the RFC's normalisation, which keeps
 * mixes of mostly quiet surrounds from sounding too soft). Worked out by
 * these rules, the stereo maps are the RFC's matrices, and no output can
 * exceed full scale by more than opusfile's stereo downmix does (twice).
 * The same rules fold a speaker into the nearest ones present for the
 * layouts between (7.1 onto 5.1, 5.1 onto quadraphonic, ...). A mono
 * output is the mean of the stereo downmix's two sides.
 */
#include "decoder/pipeline/channel_layout.h"

namespace {

enum SpeakerPosition {
  frontLeft,
  frontRight,
  frontCentre,
  lowFrequency,
  rearLeft,
  rearRight,
  rearCentre,
  sideLeft,
  sideRight,
  speakerPositions /* how many there are */
};

/* The Vorbis channel order, by channel count (row 0: one channel, which
 * stands for the front centre). */
const SpeakerPosition vorbisOrder[namedLayoutChannels][namedLayoutChannels] = {
    {frontCentre},
    {frontLeft, frontRight},
    {frontLeft, frontCentre, frontRight},
    {frontLeft, frontRight, rearLeft, rearRight},
    {frontLeft, frontCentre, frontRight, rearLeft, rearRight},
    {frontLeft, frontCentre, frontRight, rearLeft, rearRight, lowFrequency},
    {frontLeft, frontCentre, frontRight, sideLeft, sideRight, rearCentre, lowFrequency},
    {frontLeft, frontCentre, frontRight, sideLeft, sideRight, rearLeft, rearRight, lowFrequency},
};

/* WAV order by channel count: the Vorbis channel of each WAV slot. */
const int32_t wavSlotSources[namedLayoutChannels][namedLayoutChannels] = {
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

const double minus3dB = 0.70710678118654752440; /* sqrt(1/2) */
const double ownSide = 0.86602540378443864676;  /* sqrt(3)/2 */
const double otherSide = 0.5;

/* Coefficients by output channel, then input channel. */
typedef double MixMatrix[namedLayoutChannels][namedLayoutChannels];

SpeakerPosition positionOf(int32_t channels, int32_t channel) {
  return vorbisOrder[channels - 1][channel];
}

/* A surround or rear speaker with no place of its own, on the fronts. */
void ontoFronts(bool left, double *gain) {
  gain[left ? frontLeft : frontRight] += ownSide;
  gain[left ? frontRight : frontLeft] += otherSide;
}

/* Adds one input speaker's gains onto the output positions present. */
void addShare(SpeakerPosition from, const bool *present, double *gain) {
  if (present[from]) {
    gain[from] += 1.0;
    return;
  }
  switch (from) {
  case rearLeft:
  case rearRight: {
    bool left = from == rearLeft;
    /* Every named layout with sides has a rear centre or rears. */
    if (present[rearCentre]) {
      gain[rearCentre] += minus3dB;
    } else {
      ontoFronts(left, gain);
    }
    return;
  }
  case sideLeft:
  case sideRight: {
    bool left = from == sideLeft;
    if (present[left ? rearLeft : rearRight]) {
      gain[left ? rearLeft : rearRight] += 1.0;
    } else {
      ontoFronts(left, gain);
    }
    return;
  }
  case rearCentre:
    if (present[rearLeft]) {
      gain[rearLeft] += minus3dB;
      gain[rearRight] += minus3dB;
    } else if (present[sideLeft]) {
      gain[sideLeft] += minus3dB;
      gain[sideRight] += minus3dB;
    } else {
      gain[frontLeft] += ownSide * minus3dB;
      gain[frontRight] += ownSide * minus3dB;
    }
    return;
  case frontLeft:
  case frontRight:
    /* Only a mono output lacks the fronts, and it is made apart. */
    gain[frontCentre] += 1.0;
    return;
  case frontCentre:
  case lowFrequency:
  case speakerPositions: break;
  }
  gain[frontLeft] += minus3dB;
  gain[frontRight] += minus3dB;
}

/* Scales the matrix down so that no output's coefficients sum to more than
 * the limit; never up. */
void normalise(int32_t inputs, int32_t outputs, MixMatrix matrix) {
  double limit = inputs >= 5 ? 2.0 : 1.0;
  double largest = 0.0;
  for (int32_t o = 0; o < outputs; ++o) {
    double sum = 0.0;
    for (int32_t c = 0; c < inputs; ++c) sum += matrix[o][c] < 0 ? -matrix[o][c] : matrix[o][c];
    largest = sum > largest ? sum : largest;
  }
  if (largest <= limit) return;
  double factor = limit / largest;
  for (int32_t o = 0; o < outputs; ++o) {
    for (int32_t c = 0; c < inputs; ++c) matrix[o][c] *= factor;
  }
}

/* The coefficients from named inputs to named outputs (1 to 8 each). */
void mixByPosition(int32_t inputs, int32_t outputs, MixMatrix matrix) {
  for (int32_t o = 0; o < namedLayoutChannels; ++o) {
    for (int32_t c = 0; c < namedLayoutChannels; ++c) matrix[o][c] = 0.0;
  }
  if (inputs == outputs) {
    for (int32_t c = 0; c < inputs; ++c) matrix[c][c] = 1.0;
    return;
  }
  if (inputs == 1) {
    /* Mono is heard on the front left and right, at its own level. */
    for (int32_t o = 0; o < outputs; ++o) {
      SpeakerPosition to = positionOf(outputs, o);
      if (to == frontLeft || to == frontRight) matrix[o][0] = 1.0;
    }
    return;
  }
  if (outputs == 1) {
    MixMatrix stereo;
    mixByPosition(inputs, 2, stereo);
    for (int32_t c = 0; c < inputs; ++c) matrix[0][c] = 0.5 * (stereo[0][c] + stereo[1][c]);
    return;
  }
  bool present[speakerPositions] = {};
  for (int32_t o = 0; o < outputs; ++o) present[positionOf(outputs, o)] = true;
  for (int32_t c = 0; c < inputs; ++c) {
    double gain[speakerPositions] = {};
    addShare(positionOf(inputs, c), present, gain);
    for (int32_t o = 0; o < outputs; ++o) matrix[o][c] = gain[positionOf(outputs, o)];
  }
  normalise(inputs, outputs, matrix);
}

bool sameLayout(ChannelLayout a, ChannelLayout b) {
  return a.channels == b.channels && a.named == b.named;
}

/* The WAV slot of Vorbis channel `channel` of a named layout. */
int32_t wavSlotOfVorbisChannel(int32_t channels, int32_t channel) {
  for (int32_t slot = 0; slot < channels; ++slot)
    if (wavSlotSources[channels - 1][slot] == channel) return slot;
  return channel;
}

/* Matching by number: output channel `output` of target takes the input of
 * the same number, counted in WAV order on a named side; -1 when the input
 * has no such channel. */
int32_t numberedSource(ChannelLayout source, ChannelLayout target, int32_t output) {
  int32_t number = target.named ? wavSlotOfVorbisChannel(target.channels, output) : output;
  if (number >= source.channels) return -1;
  return source.named ? wavSlotSources[source.channels - 1][number] : number;
}

void fillSilence(float *output, int32_t frames, int32_t frameStride) {
  for (int32_t i = 0; i < frames; ++i) output[i * frameStride] = 0.0f;
}

} // namespace

int32_t vorbisChannelOfWavSlot(int32_t channels, int32_t slot) {
  if (channels < 1 || channels > namedLayoutChannels || slot < 0 || slot >= channels) return slot;
  return wavSlotSources[channels - 1][slot];
}

ChannelLayout vorbisChannelLayout(int32_t channels) {
  ChannelLayout layout;
  layout.channels = channels;
  layout.named = channels >= 1 && channels <= namedLayoutChannels;
  return layout;
}

ChannelLayout unnamedChannelLayout(int32_t channels) {
  ChannelLayout layout;
  layout.channels = channels;
  layout.named = false;
  return layout;
}

void prepareChannelMap(ChannelMap *map, ChannelLayout source, ChannelLayout target, float scale) {
  if (sameLayout(map->source, source) && sameLayout(map->target, target) && map->scale == scale)
    return;
  map->source = source;
  map->target = target;
  map->scale = scale;
  map->byPosition = source.named && target.named;
  for (int32_t o = 0; o < namedLayoutChannels; ++o) map->termCount[o] = 0;
  if (!map->byPosition) {
    for (int32_t o = 0; o < target.channels && o < layoutMaxChannels; ++o)
      map->sourceOfOutput[o] = static_cast<int16_t>(numberedSource(source, target, o));
    return;
  }
  MixMatrix matrix;
  mixByPosition(source.channels, target.channels, matrix);
  for (int32_t o = 0; o < target.channels; ++o) {
    for (int32_t c = 0; c < source.channels; ++c) {
      if (matrix[o][c] == 0.0) continue;
      ChannelTerm *term = &map->terms[o][map->termCount[o]++];
      term->source = c;
      term->weight = static_cast<float>(matrix[o][c] * scale);
    }
  }
}

void mapChannelStep(const ChannelMap *map, const float *const *input, int32_t frames, float *output,
                    int32_t frameStride, int32_t channelStride) {
  int32_t outputs = map->target.channels;
  if (!map->byPosition) {
    float scale = map->scale;
    for (int32_t c = 0; c < outputs; ++c) {
      float *into = output + c * channelStride;
      if (map->sourceOfOutput[c] < 0) {
        fillSilence(into, frames, frameStride);
        continue;
      }
      const float *from = input[map->sourceOfOutput[c]];
      for (int32_t i = 0; i < frames; ++i) into[i * frameStride] = from[i] * scale;
    }
    return;
  }
  for (int32_t o = 0; o < outputs; ++o) {
    float *into = output + o * channelStride;
    int32_t count = map->termCount[o];
    if (count == 0) {
      fillSilence(into, frames, frameStride);
      continue;
    }
    const float *from = input[map->terms[o][0].source];
    float weight = map->terms[o][0].weight;
    for (int32_t i = 0; i < frames; ++i) into[i * frameStride] = from[i] * weight;
    for (int32_t t = 1; t < count; ++t) {
      from = input[map->terms[o][t].source];
      weight = map->terms[o][t].weight;
      for (int32_t i = 0; i < frames; ++i) into[i * frameStride] += from[i] * weight;
    }
  }
}
