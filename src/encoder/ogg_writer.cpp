/* The Ogg Vorbis writer (save path). Not built yet: every open fails. */
#include "host/entry_points.h"

extern "C" OggWriter *WINAPI OpenFilterOutput(const char *, int32_t, uint16_t, uint16_t,
                                              int32_t, int32_t *, SettingsWord) {
  return nullptr;
}
extern "C" int32_t WINAPI CloseFilterOutput(OggWriter *) { return 0; }
extern "C" int32_t WINAPI WriteFilterOutput(OggWriter *, const void *, int32_t) { return 0; }
