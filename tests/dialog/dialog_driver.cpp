#include "dialog_driver.h"

#include <commctrl.h>
#include <stdlib.h>

#include "resource_ids.h"

namespace {

/* The standard dialog class that the settings dialog uses. */
const char dialogClassName[] = "#32770";

/* The driver looks for the dialog from a thread timer, which the dialog's
 * modal loop dispatches like any other message of the thread. The dialog
 * counts as up once a #32770 window of this thread is visible: nothing
 * depends on it being activated, which a virtual display with no window
 * manager does not promise. A loaded machine can take seconds to show a
 * window, so the deadline is generous; the watchdog ends a dialog that the
 * steps left open. */
const UINT lookIntervalMs = 20;
const DWORD appearDeadlineMs = 60000;
const UINT watchdogTimerId = 2;
const UINT watchdogDelayMs = 60000;

/* The run in progress on this thread. One dialog at a time. */
struct ActiveRun {
  const DialogSteps *steps = nullptr;
  DialogRun *run = nullptr;
  UINT_PTR lookTimer = 0; /* the thread timer that looks for the dialog */
  DWORD startedAt = 0;    /* GetTickCount() when FilterGetOptions was called */
};
thread_local ActiveRun activeRun;

BOOL CALLBACK findVisibleDialog(HWND window, LPARAM found) {
  char className[32] = {};
  GetClassNameA(window, className, sizeof className);
  if (lstrcmpA(className, dialogClassName) != 0 || !IsWindowVisible(window)) return TRUE;
  *reinterpret_cast<HWND *>(found) = window;
  return FALSE;
}

BOOL CALLBACK findAnyDialog(HWND window, LPARAM found) {
  char className[32] = {};
  GetClassNameA(window, className, sizeof className);
  if (lstrcmpA(className, dialogClassName) != 0) return TRUE;
  *reinterpret_cast<HWND *>(found) = window;
  return FALSE;
}

/* The notice being waited for, on this thread. */
struct NoticeWatch {
  HWND dialog = nullptr; /* the dialog that owns the notice */
  DialogNotice *notice = nullptr;
  UINT_PTR lookTimer = 0;
};
thread_local NoticeWatch noticeWatch;

/* A message box's text is the static control of this ID. */
const int messageBoxTextId = 0xFFFF;

BOOL CALLBACK findNotice(HWND window, LPARAM found) {
  char className[32] = {};
  GetClassNameA(window, className, sizeof className);
  if (lstrcmpA(className, dialogClassName) != 0 || !IsWindowVisible(window) ||
      GetWindow(window, GW_OWNER) != noticeWatch.dialog)
    return TRUE;
  *reinterpret_cast<HWND *>(found) = window;
  return FALSE;
}

/* Runs inside the notice's own modal loop. */
void CALLBACK onNoticeLook(HWND, UINT, UINT_PTR, DWORD) {
  HWND box = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), findNotice, reinterpret_cast<LPARAM>(&box));
  if (box == nullptr) return;
  KillTimer(nullptr, noticeWatch.lookTimer);
  noticeWatch.lookTimer = 0;
  char text[1024] = {};
  GetDlgItemTextA(box, messageBoxTextId, text, sizeof text);
  noticeWatch.notice->shown = true;
  noticeWatch.notice->caption = windowText(box);
  noticeWatch.notice->text = text;
  SendMessageA(box, WM_COMMAND, IDOK, 0);
}

void CALLBACK onWatchdog(HWND window, UINT, UINT_PTR timerId, DWORD) {
  KillTimer(window, timerId);
  activeRun.run->leftOpen = true;
  EndDialog(window, 0);
}

void CALLBACK onLook(HWND, UINT, UINT_PTR, DWORD) {
  HWND dialog = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), findVisibleDialog, reinterpret_cast<LPARAM>(&dialog));
  if (dialog == nullptr) {
    if (GetTickCount() - activeRun.startedAt < appearDeadlineMs) return;
    /* Never became visible: end it, if it exists, so the run can report. */
    KillTimer(nullptr, activeRun.lookTimer);
    activeRun.lookTimer = 0;
    EnumThreadWindows(GetCurrentThreadId(), findAnyDialog, reinterpret_cast<LPARAM>(&dialog));
    if (dialog != nullptr) EndDialog(dialog, 0);
    return;
  }
  KillTimer(nullptr, activeRun.lookTimer);
  activeRun.lookTimer = 0;
  activeRun.run->shown = true;
  activeRun.run->owner = GetWindow(dialog, GW_OWNER);
  SetTimer(dialog, watchdogTimerId, watchdogDelayMs, onWatchdog);
  (*activeRun.steps)(dialog);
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
  activeRun = ActiveRun{&steps, &run, 0, GetTickCount()};
  activeRun.lookTimer = SetTimer(nullptr, 0, lookIntervalMs, onLook);
  if (instance == nullptr) instance = reinterpret_cast<HINSTANCE>(module.library);
  run.result = module.filterGetOptions(parent, instance, 0, 0, 0, word);
  if (activeRun.lookTimer != 0) KillTimer(nullptr, activeRun.lookTimer);
  activeRun = ActiveRun{};
  return run;
}

std::string dialogNotShownMessage() {
  const char *display = getenv("DISPLAY");
  std::string message = "the settings dialog never appeared";
  if (display == nullptr || display[0] == '\0') {
    message +=
        ": DISPLAY is not set; run the dialog tests through scripts/test.sh, which "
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

DialogNotice clickAndAnswerNotice(HWND dialog, int controlId) {
  DialogNotice notice;
  noticeWatch = NoticeWatch{dialog, &notice, 0};
  noticeWatch.lookTimer = SetTimer(nullptr, 0, lookIntervalMs, onNoticeLook);
  clickButton(dialog, controlId);
  if (noticeWatch.lookTimer != 0) KillTimer(nullptr, noticeWatch.lookTimer);
  noticeWatch = NoticeWatch{};
  return notice;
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
