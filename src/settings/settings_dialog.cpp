/* The encoder settings dialog. Not built yet: the word comes back unchanged. */
#include "host/entry_points.h"

extern "C" SettingsWord WINAPI FilterGetOptions(HWND, HINSTANCE, int32_t, int32_t, int32_t,
                                                SettingsWord settings) {
  return settings;
}
