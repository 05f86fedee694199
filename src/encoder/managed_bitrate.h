/*
 * The nominal bitrates that libvorbisenc's managed set-up (ABR and CBR)
 * takes. It has a setup only for nominal bitrates within ranges that depend
 * on the sample rate and channel count (at 44.1 kHz, 32 to 240 kbps mono and
 * 45 to 500 kbps stereo; none below 8 kHz or above 50 kHz), and refuses
 * the others. The writer holds a requested bitrate to the nearest one taken,
 * as it holds a quality to the library's floor. The library itself is asked:
 * vorbis_encode_setup_managed on a scratch vorbis_info, which only picks
 * the setup and copies a few of its settings (no analysis state, no
 * codebooks).
 */
#ifndef OGGVORBIS_FLT_MANAGED_BITRATE_H
#define OGGVORBIS_FLT_MANAGED_BITRATE_H

#include <stdint.h>

/* Where the search for a bitrate the library takes ends: above every
 * managed setup it has for one or two channels (its highest is 250 kbps a
 * channel). */
enum { managedBitrateSearchCeilingKbps = 1024 };

/* Whether the library has a managed setup for nominalKbps at sampleRate
 * with channels channels (false also when it cannot allocate its scratch
 * set-up). */
bool libraryTakesManagedBitrate(int32_t channels, int32_t sampleRate, uint32_t nominalKbps);

/*
 * The nominal bitrate in kbps nearest to requestedKbps that the library
 * takes at sampleRate with channels channels: requestedKbps itself when it
 * is taken (one question to the library), the lower of two at equal
 * distance. A request above managedBitrateSearchCeilingKbps is searched
 * from there down. 0 when the library takes none from 1 kbps to the ceiling
 * (no managed setup at that rate), and for a request of 0 (no nominal
 * bitrate, which the library derives from the bounds itself).
 */
uint32_t nearestManagedBitrate(int32_t channels, int32_t sampleRate, uint32_t requestedKbps);

#endif
