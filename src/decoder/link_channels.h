/*
 * The channel stage of the decode pipeline (decode_pipeline.h): a link of a
 * chained file whose channel count differs from the first link's is mapped
 * onto the first link's channels. Steps of a link with the first link's
 * count do not come here.
 */
#ifndef OGGVORBIS_FLT_LINK_CHANNELS_H
#define OGGVORBIS_FLT_LINK_CHANNELS_H

#include <stdint.h>

/* Writes `frames` frames of each of outputChannels planes from the link's
 * linkChannels planes (0 or more), at the scale they came in. The rule: a
 * mono link in a stereo output is heard on both channels; otherwise output
 * channel c takes the link's channel c where the link has one, and is silent
 * where it has not. */
void mapLinkChannels(const float *const *linkPlanes, int32_t linkChannels, int32_t frames,
                     float *const *outputPlanes, int32_t outputChannels);

#endif
