/* The format probe and file information. Not built yet. */
#include "host/entry_points.h"

extern "C" int32_t WINAPI FilterUnderstandsFormat(const char *) { return 0; }
extern "C" int32_t WINAPI FilterGetFileSize(OggReader *) { return 0; }
extern "C" int32_t WINAPI FilterOptionsString(OggReader *, char *text) {
  text[0] = 0;
  return 0;
}
