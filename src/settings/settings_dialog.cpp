/*
 * The encoder settings dialog: FilterGetOptions shows dialog template 102
 * modally, starting from the host's SettingsWord, and returns the word the
 * user confirmed, or the given word when the user cancels or the dialog
 * cannot be shown.
 *
 * While the dialog is open the controls alone hold the settings: each call of
 * the procedure works on an EncoderSettings record of its own and nothing is
 * carried from one message to the next.
 *
 * The module registers no window classes and does not touch the common
 * controls library: the host has registered the trackbar and up-down classes
 * before it calls. Only message numbers come from <commctrl.h>.
 */
#include <windows.h>
#include <commctrl.h>

#include "host/entry_points.h"
#include "resource_ids.h"
#include "settings/settings_word.h"

namespace {

/* The up-down controls, then the mode radio buttons. A radio button's place
 * in the second part is the BitrateMode it selects. The Cbr controls (1011,
 * 1016) are not in template 102; messages to them reach no window. */
const int32_t settingsControlIds[7] = {IDC_NOMINAL_BITRATE_SPIN,
                                       IDC_MIN_BITRATE_SPIN,
                                       IDC_MAX_BITRATE_SPIN,
                                       IDC_CONSTANT_BITRATE_SPIN,
                                       IDC_MODE_VBR,
                                       IDC_MODE_ABR,
                                       IDC_MODE_CBR};
enum {
  firstSpinControl = 0,
  spinControlCount = 4,
  firstModeRadioButton = 4,
  modeRadioButtonCount = 3
};

/* The up-down controls step the bitrates within the range an Abr word holds. */
enum { spinLowest = 1, spinHighest = abrBitrateLimit };

/* The slider covers quality positions 0 to 1200; Page Up and Page Down move
 * it by one step of the user's scale. */
enum { sliderPageSize = 100 };

/* A number field that is empty or unreadable is stored as this. */
enum { smallestBitrate = 1 };

/* Stands in the record's mode until a checked radio button names one. It is
 * none of the three BitrateMode values, so packSettings turns it into 0 and
 * the dialog's result 0 keeps the host's word. */
enum { noModeChosen = 3 };

/* Room for "-2.00" up to the largest position a slider can report. */
enum { qualityTextSize = 32 };

INT_PTR CALLBACK settingsDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

int32_t spinControlId(int index) { return settingsControlIds[firstSpinControl + index]; }

int32_t modeRadioButtonId(int mode) { return settingsControlIds[firstModeRadioButton + mode]; }

/* Loads the controls from the host's word, once, as the dialog opens. */
INT_PTR initialiseDialog(HWND window, SettingsWord word) {
  EncoderSettings settings;
  unpackSettings(word, &settings);

  for (int index = 0; index < spinControlCount; ++index) {
    SendDlgItemMessageA(window, spinControlId(index), UDM_SETRANGE, 0,
                        MAKELPARAM(spinHighest, spinLowest));
  }
  for (int mode = 0; mode < modeRadioButtonCount; ++mode) {
    WPARAM checked = (static_cast<uint32_t>(mode) == settings.mode) ? BST_CHECKED : BST_UNCHECKED;
    SendDlgItemMessageA(window, modeRadioButtonId(mode), BM_SETCHECK, checked, 0);
  }
  SendDlgItemMessageA(window, IDC_USE_MIN_BITRATE, BM_SETCHECK, settings.useMinBitrate, 0);
  SendDlgItemMessageA(window, IDC_USE_MAX_BITRATE, BM_SETCHECK, settings.useMaxBitrate, 0);

  SetDlgItemInt(window, IDC_NOMINAL_BITRATE, settings.nominalBitrate, FALSE);
  SetDlgItemInt(window, IDC_MIN_BITRATE, settings.minBitrate, FALSE);
  SetDlgItemInt(window, IDC_MAX_BITRATE, settings.maxBitrate, FALSE);
  SetDlgItemInt(window, IDC_CONSTANT_BITRATE, settings.constantBitrate, FALSE);

  HWND slider = GetDlgItem(window, IDC_QUALITY_SLIDER);
  SendMessageA(slider, TBM_SETRANGE, FALSE, MAKELPARAM(0, qualityPositionMax));
  SendMessageA(slider, TBM_SETPOS, TRUE, static_cast<LPARAM>(settings.qualityPosition));
  SendMessageA(slider, TBM_SETPAGESIZE, 0, sliderPageSize);

  /* Fill in the quality text as if the slider had moved. */
  settingsDialogProc(window, WM_HSCROLL, 0, reinterpret_cast<LPARAM>(slider));

  /* The dialog manager gives the focus to the first tab stop, OK. */
  return TRUE;
}

/* Rewrites the quality text from the slider's position p: (p - 200) / 100
 * with two decimals, on every scroll code. */
INT_PTR showQuality(HWND window, HWND slider) {
  int32_t position = static_cast<int32_t>(SendMessageA(slider, TBM_GETPOS, 0, 0));
  int32_t steps = position - qualityPositionOfZero;
  char text[qualityTextSize];
  if (steps >= 0) {
    uint32_t magnitude = static_cast<uint32_t>(steps);
    wsprintfA(text, "%u.%02u", magnitude / 100, magnitude % 100);
  } else {
    uint32_t magnitude = 0u - static_cast<uint32_t>(steps);
    wsprintfA(text, "-%u.%02u", magnitude / 100, magnitude % 100);
  }
  SetDlgItemTextA(window, IDC_QUALITY_TEXT, text);
  return FALSE;
}

/* A number field read as unsigned; empty, unreadable or absent gives 0,
 * which is stored as 1 kbps. */
uint32_t readBitrate(HWND window, int controlId) {
  uint32_t value = GetDlgItemInt(window, controlId, nullptr, FALSE);
  if (value == 0) return smallestBitrate;
  return value;
}

/* The caption of the notices the dialog gives before it takes a value. */
const char noticeCaption[] = "Vorbis encoder settings";

/* Room for a notice and for the text of a number field shown in it. */
enum { noticeTextSize = 512, fieldTextSize = 24 };

/* Shows a notice over the dialog and moves the focus to the field it is
 * about; the dialog stays open, so the user sees the field and decides. */
void giveNotice(HWND window, int fieldId, const char *text) {
  MessageBoxA(window, text, noticeCaption, MB_OK | MB_ICONEXCLAMATION);
  SendMessageA(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(window, fieldId)), TRUE);
}

/* A bitrate that the user typed (the edit's modified flag; a value set by
 * the dialog or stepped by an up-down control is not typed) outside 1 to
 * 511 kbps, which the word cannot hold: the nearest value goes into the
 * field, and the dialog says so and stays open. True when it did. */
bool clampTypedBitrate(HWND window, int fieldId, const char *fieldName) {
  if (SendDlgItemMessageA(window, fieldId, EM_GETMODIFY, 0, 0) == 0) return false;
  BOOL isNumber = FALSE;
  UINT value = GetDlgItemInt(window, fieldId, &isNumber, FALSE);
  if (isNumber && value >= spinLowest && value <= spinHighest) return false;
  char typed[fieldTextSize] = {};
  SendDlgItemMessageA(window, fieldId, WM_GETTEXT, sizeof typed, reinterpret_cast<LPARAM>(typed));
  /* The field takes digits only: digits that are no number in range are
   * too many for 32 bits. */
  const bool tooHigh = typed[0] != 0 && !(isNumber && value == 0);
  const UINT clamped = tooHigh ? static_cast<UINT>(spinHighest) : static_cast<UINT>(spinLowest);
  SetDlgItemInt(window, fieldId, clamped, FALSE);
  char notice[noticeTextSize];
  if (tooHigh)
    wsprintfA(
        notice,
        "The %s bitrate %s kbps is above the highest the settings hold, %u kbps: the field now "
        "reads %u kbps.\n\nCheck it and press OK again.",
        fieldName, typed, static_cast<unsigned>(spinHighest), static_cast<unsigned>(clamped));
  else
    wsprintfA(notice,
              "The %s bitrate field holds %s: the field now reads the lowest bitrate, %u kbps."
              "\n\nCheck it and press OK again.",
              fieldName, typed[0] != 0 ? "0 kbps" : "no number", static_cast<unsigned>(clamped));
  giveNotice(window, fieldId, notice);
  return true;
}

/* A bound in force on the wrong side of the nominal bitrate: the encoder
 * cannot aim at an average below its minimum or above its maximum, and
 * drops such a bound (flthost encode refuses it). The dialog says so and
 * stays open instead of handing the host a word that does not do what it
 * shows. True when it did. */
bool boundOnTheWrongSide(HWND window, const EncoderSettings &settings) {
  char notice[noticeTextSize];
  if (settings.useMinBitrate && settings.minBitrate > settings.nominalBitrate) {
    wsprintfA(notice,
              "The minimum bitrate (%u kbps) is above the nominal bitrate (%u kbps). The minimum "
              "must not exceed the average: the encoder would drop it.\n\nLower the minimum, raise "
              "the nominal bitrate, or clear Min. bitrate.",
              static_cast<unsigned>(settings.minBitrate),
              static_cast<unsigned>(settings.nominalBitrate));
    giveNotice(window, IDC_MIN_BITRATE, notice);
    return true;
  }
  if (settings.useMaxBitrate && settings.maxBitrate < settings.nominalBitrate) {
    wsprintfA(
        notice,
        "The maximum bitrate (%u kbps) is below the nominal bitrate (%u kbps). The maximum "
        "must not be under the average: the encoder would drop it.\n\nRaise the maximum, lower "
        "the nominal bitrate, or clear Max. bitrate.",
        static_cast<unsigned>(settings.maxBitrate), static_cast<unsigned>(settings.nominalBitrate));
    giveNotice(window, IDC_MAX_BITRATE, notice);
    return true;
  }
  return false;
}

/* OK: reads every control back and ends the dialog with the packed word.
 * In ABR mode it first says what it would not take as shown: a typed
 * bitrate out of range (put right in its field), a bound on the wrong side
 * of the nominal bitrate; the dialog then stays open. */
INT_PTR confirmDialog(HWND window) {
  EncoderSettings settings = {};
  settings.qualityPosition =
      static_cast<uint32_t>(SendDlgItemMessageA(window, IDC_QUALITY_SLIDER, TBM_GETPOS, 0, 0));

  settings.mode = noModeChosen;
  for (int mode = 0; mode < modeRadioButtonCount; ++mode) {
    if (SendDlgItemMessageA(window, modeRadioButtonId(mode), BM_GETCHECK, 0, 0) != 0) {
      settings.mode = static_cast<uint32_t>(mode);
      break;
    }
  }

  settings.useMinBitrate =
      static_cast<uint8_t>(SendDlgItemMessageA(window, IDC_USE_MIN_BITRATE, BM_GETCHECK, 0, 0));
  settings.useMaxBitrate =
      static_cast<uint8_t>(SendDlgItemMessageA(window, IDC_USE_MAX_BITRATE, BM_GETCHECK, 0, 0));

  settings.nominalBitrate = readBitrate(window, IDC_NOMINAL_BITRATE);
  settings.minBitrate = readBitrate(window, IDC_MIN_BITRATE);
  settings.maxBitrate = readBitrate(window, IDC_MAX_BITRATE);
  settings.constantBitrate = readBitrate(window, IDC_CONSTANT_BITRATE);

  if (settings.mode == Abr) {
    /* The fields the word uses: the nominal bitrate, and each bound in force. */
    if (clampTypedBitrate(window, IDC_NOMINAL_BITRATE, "nominal")) return FALSE;
    if (settings.useMinBitrate && clampTypedBitrate(window, IDC_MIN_BITRATE, "minimum"))
      return FALSE;
    if (settings.useMaxBitrate && clampTypedBitrate(window, IDC_MAX_BITRATE, "maximum"))
      return FALSE;
    if (boundOnTheWrongSide(window, settings)) return FALSE;
  }

  /* With no mode chosen this is 0, and the host keeps its word. */
  EndDialog(window, static_cast<INT_PTR>(packSettings(&settings)));
  return FALSE;
}

/* The radio buttons lie in different groups of the template, so the system
 * does not clear the others: keep exactly the clicked one checked. */
INT_PTR chooseMode(HWND window, int32_t clickedId) {
  for (int mode = 0; mode < modeRadioButtonCount; ++mode) {
    int32_t id = modeRadioButtonId(mode);
    WPARAM checked = (id == clickedId) ? BST_CHECKED : BST_UNCHECKED;
    SendDlgItemMessageA(window, id, BM_SETCHECK, checked, 0);
  }
  return FALSE;
}

/* The whole 32-bit wParam is compared, so only notification code 0
 * (BN_CLICKED, also what Enter and Escape produce) is a command. */
INT_PTR handleCommand(HWND window, WPARAM command) {
  switch (command) {
  case IDOK: return confirmDialog(window);
  case IDCANCEL: EndDialog(window, 0); return FALSE;
  case IDC_MODE_VBR:
  case IDC_MODE_ABR:
  case IDC_MODE_CBR: return chooseMode(window, static_cast<int32_t>(command));
  default: return FALSE;
  }
}

INT_PTR CALLBACK settingsDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_INITDIALOG: return initialiseDialog(window, static_cast<SettingsWord>(lParam));
  case WM_HSCROLL: return showQuality(window, reinterpret_cast<HWND>(lParam));
  case WM_COMMAND: return handleCommand(window, wParam);
  default: return FALSE;
  }
}

} // namespace

extern "C" SettingsWord WINAPI FilterGetOptions(HWND parent, HINSTANCE instance, int32_t, int32_t,
                                                int32_t, SettingsWord settings) {
  /* The host's instance handle holds template 102; the module never uses a
   * handle of its own. */
  INT_PTR result = DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_SETTINGS), parent,
                                   settingsDialogProc, static_cast<LPARAM>(settings));
  if (result == 0 || result == -1) return settings;
  return static_cast<SettingsWord>(result);
}
