/*
 * Planes are copied whole, without mixing: a 6-channel link in a stereo output keeps planes 0 and
 * 1 and drops the rest.
 */
#include "decoder/link_channels.h"

#include <string.h>

void mapLinkChannels(const float *const *linkPlanes, int32_t linkChannels, int32_t frames,
                     float *const *outputPlanes, int32_t outputChannels) {
  size_t bytes = static_cast<size_t>(frames) * sizeof(float);
  if (linkChannels == 1 && outputChannels == 2) {
    memcpy(outputPlanes[0], linkPlanes[0], bytes);
    memcpy(outputPlanes[1], linkPlanes[0], bytes);
    return;
  }
  for (int32_t c = 0; c < outputChannels; ++c) {
    if (c < linkChannels) {
      memcpy(outputPlanes[c], linkPlanes[c], bytes);
    } else {
      // All-zero bytes are 0.0f; with linkChannels 0, linkPlanes is never read.
      memset(outputPlanes[c], 0, bytes);
    }
  }
}
