#include "dialog_driver.h"

#include <commctrl.h>
#include <stdlib.h>

#include "resource_ids.h"

namespace {

/* The standard dialog class that the settings dialog uses. */
const char dialogClassName[] = "#32770";

/* The steps start once the dialog is up and has painted its first frame;
 * the watchdog ends a dialog that the steps left open. */
const UINT_PTR stepsTimerId = 1;
const UINT_PTR watchdogTimerId = 2;
const UINT stepsDelayMs = 10;
const UINT watchdogDelayMs = 10000;

/* The run in progress on this thread. One dialog at a time. */
struct ActiveRun {
  const DialogSteps *steps = nullptr;
  DialogRun *run = nullptr;
  HWND dialog = nullptr;
};
thread_local ActiveRun activeRun;

void CALLBACK onTimer(HWND window, UINT, UINT_PTR timerId, DWORD) {
  /* The modal loop shows the dialog once its queue first runs empty, which
   * can come after the first tick: a user acts only on a visible dialog. */
  if (timerId == stepsTimerId && !IsWindowVisible(window)) return;
  KillTimer(window, timerId);
  if (timerId == watchdogTimerId) {
    activeRun.run->leftOpen = true;
    EndDialog(window, 0);
    return;
  }
  activeRun.run->shown = true;
  activeRun.run->owner = GetWindow(window, GW_OWNER);
  SetTimer(window, watchdogTimerId, watchdogDelayMs, onTimer);
  (*activeRun.steps)(window);
}

LRESULT CALLBACK onCbtEvent(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE && activeRun.dialog == nullptr) {
    HWND window = reinterpret_cast<HWND>(wParam);
    char className[32] = {};
    GetClassNameA(window, className, sizeof className);
    if (lstrcmpA(className, dialogClassName) == 0) {
      activeRun.dialog = window;
      SetTimer(window, stepsTimerId, stepsDelayMs, onTimer);
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

} // namespace

bool registerCommonControls() {
  INITCOMMONCONTROLSEX classes = {};
  classes.dwSize = sizeof classes;
  classes.dwICC = ICC_BAR_CLASSES | ICC_UPDOWN_CLASS;
  return InitCommonControlsEx(&classes) != FALSE;
}

DialogRun runSettingsDialog(const FilterModule &module, SettingsWord word, const DialogSteps &steps,
                            HWND parent, HINSTANCE instance) {
  DialogRun run;
  activeRun = ActiveRun{&steps, &run, nullptr};
  HHOOK hook = SetWindowsHookExA(WH_CBT, onCbtEvent, nullptr, GetCurrentThreadId());
  if (instance == nullptr) instance = reinterpret_cast<HINSTANCE>(module.library);
  run.result = module.filterGetOptions(parent, instance, 0, 0, 0, word);
  if (hook != nullptr) UnhookWindowsHookEx(hook);
  activeRun = ActiveRun{};
  return run;
}

std::string dialogNotShownMessage() {
  const char *display = getenv("DISPLAY");
  std::string message = "the settings dialog never appeared";
  if (display == nullptr || display[0] == '\0') {
    message += ": DISPLAY is not set; run the dialog tests through scripts/test.sh, which "
               "starts a virtual display";
  } else {
    message += std::string(" (DISPLAY=") + display + ")";
  }
  return message;
}

std::string windowText(HWND window) {
  char text[256] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

DialogView readDialog(HWND dialog) {
  DialogView view;
  view.vbrChecked = IsDlgButtonChecked(dialog, IDC_MODE_VBR) == BST_CHECKED;
  view.abrChecked = IsDlgButtonChecked(dialog, IDC_MODE_ABR) == BST_CHECKED;
  view.sliderPosition =
      static_cast<int>(SendDlgItemMessageA(dialog, IDC_QUALITY_SLIDER, TBM_GETPOS, 0, 0));
  view.qualityText = windowText(GetDlgItem(dialog, IDC_QUALITY_TEXT));
  view.nominalText = windowText(GetDlgItem(dialog, IDC_NOMINAL_BITRATE));
  view.minText = windowText(GetDlgItem(dialog, IDC_MIN_BITRATE));
  view.maxText = windowText(GetDlgItem(dialog, IDC_MAX_BITRATE));
  view.useMinChecked = IsDlgButtonChecked(dialog, IDC_USE_MIN_BITRATE) == BST_CHECKED;
  view.useMaxChecked = IsDlgButtonChecked(dialog, IDC_USE_MAX_BITRATE) == BST_CHECKED;
  return view;
}

void clickButton(HWND dialog, int controlId) {
  SendMessageA(GetDlgItem(dialog, controlId), BM_CLICK, 0, 0);
}

void dragSlider(HWND dialog, int position) {
  HWND slider = GetDlgItem(dialog, IDC_QUALITY_SLIDER);
  SendMessageA(slider, TBM_SETPOS, TRUE, position);
  /* Setting the position notifies nobody; a drag ends with this. */
  SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position),
               reinterpret_cast<LPARAM>(slider));
}

void typeInto(HWND dialog, int controlId, const std::string &text) {
  HWND edit = GetDlgItem(dialog, controlId);
  SetFocus(edit);
  SendMessageA(edit, EM_SETSEL, 0, -1);
  SendMessageA(edit, WM_CHAR, VK_BACK, 1);
  for (char character : text) {
    SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(character), 1);
  }
}

void pressKey(HWND dialog, UINT virtualKey) {
  HWND focus = GetFocus();
  if (focus == nullptr) focus = dialog;
  UINT scanCode = MapVirtualKeyA(virtualKey, 0);
  PostMessageA(focus, WM_KEYDOWN, virtualKey, 1 | (scanCode << 16));
  PostMessageA(focus, WM_KEYUP, virtualKey, 1 | (scanCode << 16) | 0xC0000000u);
}

void pressKeyOn(HWND dialog, int controlId, UINT virtualKey) {
  HWND control = GetDlgItem(dialog, controlId);
  UINT scanCode = MapVirtualKeyA(virtualKey, 0);
  SendMessageA(control, WM_KEYDOWN, virtualKey, 1 | (scanCode << 16));
  SendMessageA(control, WM_KEYUP, virtualKey, 1 | (scanCode << 16) | 0xC0000000u);
}
