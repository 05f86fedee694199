/*
 * What libvorbisenc 1.3.7 (the library inside the module) accepts, so that
 * flthost can refuse settings before anything is written and say which
 * values would do. Measured with vorbis_encode_init over every sample rate
 * from 1 to 200002 Hz and nominal bitrates from 1 to 600 kbps, one and two
 * channels; tests/native/unit/encoder_limits_test.cpp checks the table
 * against the library.
 */
#ifndef FLTHOST_ENCODER_LIMITS_H
#define FLTHOST_ENCODER_LIMITS_H

#include <stdint.h>

/* The highest sample rate of any VBR setup (every quality at every rate up
 * to it is accepted, down to 1 Hz). */
enum { highestVbrSampleRate = 200000 };

/* The managed-bitrate setups (ABR and CBR alike): at sampleRate and
 * channels, nominal bitrates from *lowestKbps to *highestKbps are accepted.
 * False when there is no managed setup at that rate (then VBR is the only
 * mode). Minimum and maximum bounds are never refused. */
bool managedBitrateRange(int32_t sampleRate, int channels, uint32_t *lowestKbps,
                         uint32_t *highestKbps);

#endif
