/*
 * The layout of a link's channels, and the stage that maps one step of a
 * link's frames onto the channels the reader delivers. A chained file is
 * delivered in its first link's layout: a later link with other channels is
 * mapped onto it by speaker position, downmixed where the first link has
 * fewer channels and upmixed where it has more (mono on the front left and
 * right, stereo on the front left and right, nothing on the other
 * speakers). Channels without named positions (more than 8) are matched by
 * number: the first ones are kept, missing ones are silent. Where such
 * channels meet a named layout they are taken in WAV order, the order a
 * WAV file of the named layout's count holds its speakers in, so channel k
 * of a link without positions is channel k of the file a host writes.
 *
 * The stage is pure: a ChannelMap is worked out once for a pair of layouts
 * (prepareChannelMap) and then applied to every step of the link
 * (mapChannelStep), with no allocation.
 */
#ifndef OGGVORBIS_FLT_CHANNEL_LAYOUT_H
#define OGGVORBIS_FLT_CHANNEL_LAYOUT_H

#include <stdint.h>

/* Channel counts whose speakers the Vorbis channel order names. */
enum { namedLayoutChannels = 8 };

/* Most channels a layout can have. */
enum { layoutMaxChannels = 255 };

/* The channel of the Vorbis order (1 to 8 channels) that holds the speaker
 * of WAV slot `slot` (WAV orders speakers by ascending speaker bit: front
 * left, front right, front centre, low frequency, rear left, rear right,
 * rear centre, side left, side right). FLAC's channel order is WAV's. */
int32_t vorbisChannelOfWavSlot(int32_t channels, int32_t slot);

/* The channels of one link. */
struct ChannelLayout {
  int32_t channels; /* 0 to 255 */
  bool named;       /* in the Vorbis channel order of speaker positions (1 to 8 channels);
                       otherwise channels are only numbered */
};

/* A link of Vorbis or of Opus channel mapping family 0 or 1: named for 1 to
 * 8 channels. */
ChannelLayout vorbisChannelLayout(int32_t channels);

/* A link whose channels carry no positions (more than 8 channels, or Opus
 * channel mapping family 255). */
ChannelLayout unnamedChannelLayout(int32_t channels);

/* One input channel's share of an output channel. */
struct ChannelTerm {
  int32_t source; /* the input channel */
  float weight;   /* its mixing coefficient times the map's scale */
};

/* How one layout is mapped onto another. Lives inside the record of the
 * one who maps (the decode pipeline's stages, zero-filled: "not made yet"). */
struct ChannelMap {
  ChannelLayout source; /* the link's layout mapped from */
  ChannelLayout target; /* the layout delivered */
  float scale;          /* every output is scaled by this (the host's full scale) */
  bool byPosition;      /* both layouts named: each output channel is the sum of its terms;
                           otherwise each output is one input, by number (sourceOfOutput) */
  int16_t sourceOfOutput[layoutMaxChannels]; /* not byPosition: the input of each output
                                                channel, -1 for a silent one */
  int32_t termCount[namedLayoutChannels];    /* terms of each output channel; 0: silent */
  ChannelTerm terms[namedLayoutChannels][namedLayoutChannels]; /* by output channel */
};

/* Makes map ready to map source onto target at scale; when it already is,
 * nothing is done, so it may be called for every step. */
void prepareChannelMap(ChannelMap *map, ChannelLayout source, ChannelLayout target, float scale);

/* Maps frames of the input, one array per channel of map->source
 * (input[c][i]), onto every channel of map->target: output channel c of
 * frame i goes to output[i * frameStride + c * channelStride]
 * (interleaved: frameStride = target channels, channelStride = 1; one
 * array per channel: frameStride = 1). Where an output is one input times
 * a power of two (the same layout, the host's scale) it is that product
 * exactly. */
void mapChannelStep(const ChannelMap *map, const float *const *input, int32_t frames, float *output,
                    int32_t frameStride, int32_t channelStride);

#endif
