/*
 * flthost settings [WORD]: shows the module's settings dialog the way the
 * host does and prints the word it returns, with what the word means.
 *
 * A host registers the trackbar and up-down classes before it asks for the
 * dialog: the module relies on that and registers nothing itself.
 */
#include <windows.h>
#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "command_line.h"
#include "commands.h"
#include "encoder_limits.h"
#include "settings/settings_word.h"

namespace {

typedef BOOL(WINAPI *InitCommonControlsExFunction)(const INITCOMMONCONTROLSEX *);

/* The common-controls library is loaded only by this command, and stays
 * loaded: importing it makes every command pay for its start-up under Wine
 * (about 0.12 s of wall time, more than a short decode takes). */
InitCommonControlsExFunction commonControlsRegistration() {
  HMODULE library = LoadLibraryA("comctl32.dll");
  if (library == nullptr) return nullptr;
  return reinterpret_cast<InitCommonControlsExFunction>(
      reinterpret_cast<void *>(GetProcAddress(library, "InitCommonControlsEx")));
}

/* A quality position on the user's scale, (p - 200) / 100, two decimals. */
std::string userQualityText(uint32_t position) {
  long long steps = static_cast<long long>(position) - qualityPositionOfZero;
  unsigned long long magnitude = static_cast<unsigned long long>(steps < 0 ? -steps : steps);
  char text[48];
  snprintf(text, sizeof text, "%s%llu.%02llu", steps < 0 ? "-" : "", magnitude / 100,
           magnitude % 100);
  return text;
}

/* One line saying what the word asks of the encoder. */
std::string describeSettingsWord(SettingsWord word) {
  EncoderSettings settings;
  unpackSettings(word, &settings);
  char text[160];
  switch (settings.mode) {
  case Vbr:
    snprintf(text, sizeof text, "VBR, quality %s (library quality %.3f)%s",
             userQualityText(settings.qualityPosition).c_str(),
             static_cast<double>(libraryQualityOfPosition(settings.qualityPosition)),
             (word & 3u) == settingsTagDefaults ? ", all defaults" : "");
    return text;
  case Abr: {
    std::string line = "ABR, nominal " + std::to_string(settings.nominalBitrate) + " kbps";
    line += settings.useMinBitrate ? ", minimum " + std::to_string(settings.minBitrate) + " kbps"
                                   : std::string(", no minimum");
    line += settings.useMaxBitrate ? ", maximum " + std::to_string(settings.maxBitrate) + " kbps"
                                   : std::string(", no maximum");
    return line;
  }
  case Cbr:
    snprintf(text, sizeof text, "CBR, %u kbps", static_cast<unsigned>(settings.constantBitrate));
    return text;
  default: return "unknown mode";
  }
}

/* Can this process show a window at all? Without a display (under Wine:
 * no X server) the module's dialog cannot appear and would hand the word
 * back unchanged, which would read as the user's choice. */
bool windowsCanBeShown() {
  HWND window = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  if (window == nullptr) return false;
  DestroyWindow(window);
  return true;
}

} // namespace

int runSettings(const FilterModule &module, int argc, char **argv) {
  SettingsWord word = 0;
  if (argc > 1) {
    fprintf(stderr, "usage: flthost settings [WORD]\n");
    return exitUsage;
  }
  if (argc == 1 && !parseUnsignedNumber(argv[0], &word)) {
    fprintf(stderr, "flthost settings: %s is not a 32-bit settings word\n", argv[0]);
    return exitUsage;
  }

  if (!windowsCanBeShown()) {
    fprintf(stderr,
            "flthost settings: no dialog can be shown here (no display); the settings word "
            "is unchanged\n");
    return exitFailed;
  }

  INITCOMMONCONTROLSEX classes = {};
  classes.dwSize = sizeof classes;
  classes.dwICC = ICC_BAR_CLASSES | ICC_UPDOWN_CLASS;
  InitCommonControlsExFunction registerClasses = commonControlsRegistration();
  if (registerClasses == nullptr || !registerClasses(&classes)) {
    fprintf(stderr, "flthost settings: cannot register the trackbar and up-down classes\n");
    return exitFailed;
  }

  /* The module's resources are found under its own instance handle, which a
   * host passes; the host owns no window here, so there is no parent. */
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(module.library);
  SettingsWord result = module.filterGetOptions(nullptr, instance, 0, 0, 0, word);

  printf("settings word: %lu (0x%08lX)%s\n", static_cast<unsigned long>(result),
         static_cast<unsigned long>(result), result == word ? ", unchanged" : "");
  printf("means: %s\n", describeSettingsWord(result).c_str());
  /* A word that the host kept from elsewhere may still have its bounds on
   * the wrong side (the dialog confirms none). */
  char wordName[32];
  snprintf(wordName, sizeof wordName, "0x%08lX", static_cast<unsigned long>(result));
  std::string problem = abrBoundsProblemOfWord(result, wordName);
  if (!problem.empty())
    printf("warning: %s: the module drops that bound, and flthost encode refuses the word\n",
           problem.c_str());
  return exitOk;
}
