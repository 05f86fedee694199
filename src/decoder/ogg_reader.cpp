/* The Ogg Vorbis reader (open path). Not built yet: every open fails. */
#include "host/entry_points.h"

extern "C" OggReader *WINAPI OpenFilterInput(const char *, int32_t *, uint16_t *,
                                             uint16_t *, int32_t, int32_t *) {
  return nullptr;
}
extern "C" int32_t WINAPI CloseFilterInput(OggReader *) { return 0; }
extern "C" int32_t WINAPI ReadFilterInput(OggReader *, void *, int32_t) { return 0; }
