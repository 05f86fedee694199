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

#include <string>

#include "filter_types.h"

/* The highest sample rate of any VBR setup (every quality at every rate up
 * to it is accepted, down to 1 Hz). */
enum { highestVbrSampleRate = 200000 };

/* The managed-bitrate setups (ABR and CBR alike): at sampleRate and
 * channels, nominal bitrates from *lowestKbps to *highestKbps are accepted.
 * False when there is no managed setup at that rate (then VBR is the only
 * mode). Minimum and maximum bounds are never refused. */
bool managedBitrateRange(int32_t sampleRate, int channels, uint32_t *lowestKbps,
                         uint32_t *highestKbps);

/* The bounds of an ABR request and its average, in kbps. */
struct AbrRequest {
  uint32_t averageKbps = 0;
  bool useMinimum = false;
  uint32_t minimumKbps = 0;
  bool useMaximum = false;
  uint32_t maximumKbps = 0;
};

/* A bound on the wrong side of the average would be written into the
 * header as it is and the library's management would fight it, so the
 * module drops it (an average of 0 keeps its bounds: the library derives
 * the average from them). flthost refuses such a request, from options or
 * from a settings word alike: this says why, naming the values as the
 * caller gives them ("--min 200", "--max 100", "--abr 128"), or is empty
 * when the bounds are sound. */
std::string abrBoundsProblem(const AbrRequest &request, const std::string &minimumName,
                             const std::string &maximumName, const std::string &averageName);

/* The same for a settings word (empty for VBR and CBR words), its values
 * named after wordName ("--settings 0x12C0080E"). */
std::string abrBoundsProblemOfWord(SettingsWord word, const std::string &wordName);

#endif
