/*
 * Drives the module's settings dialog from a test as a user would: the test's
 * steps run on the dialog's own thread once the dialog is up (a thread timer
 * looks for it until it is visible), read its controls, move
 * the slider, click, type, and end it with OK, Cancel, a key or the window's
 * close command.
 */
#ifndef OVF_TESTS_DIALOG_DRIVER_H
#define OVF_TESTS_DIALOG_DRIVER_H

#include <windows.h>

#include <functional>
#include <string>

#include "filter_module.h"

/* What a test does while the dialog is open. The steps must end the dialog;
 * if they leave it open, a watchdog cancels it and the run says so. */
using DialogSteps = std::function<void(HWND dialog)>;

/* The outcome of one FilterGetOptions call made through the driver. */
struct DialogRun {
  SettingsWord result = 0; /* what FilterGetOptions returned */
  bool shown = false;      /* the dialog appeared and the steps ran */
  bool leftOpen = false;   /* the steps did not end it; the watchdog did */
  HWND owner = nullptr;    /* the dialog's owner window while it was up */
};

/* Registers the trackbar and up-down classes, as a host must before it asks
 * for the dialog. */
bool registerCommonControls();

/* Calls FilterGetOptions(parent, instance, 0, 0, 0, word) and runs steps
 * inside the dialog. instance defaults to the module's own handle. */
DialogRun runSettingsDialog(const FilterModule &module, SettingsWord word, const DialogSteps &steps,
                            HWND parent = nullptr, HINSTANCE instance = nullptr);

/* One line for a failed run: why the dialog never showed. */
std::string dialogNotShownMessage();

/* What the dialog shows, read from its controls. */
struct DialogView {
  bool vbrChecked = false;
  bool abrChecked = false;
  int sliderPosition = 0;
  std::string qualityText;
  std::string nominalText;
  std::string minText;
  std::string maxText;
  bool useMinChecked = false;
  bool useMaxChecked = false;
};

DialogView readDialog(HWND dialog);

/* User actions. */
void clickButton(HWND dialog, int controlId);
/* Moves the slider as a drag would, with the notification a drag sends. */
void dragSlider(HWND dialog, int position);
/* Replaces an edit's text by typing: select all, backspace, then each
 * character as WM_CHAR. */
void typeInto(HWND dialog, int controlId, const std::string &text);
/* A key pressed on the control that has the focus (posted, so the dialog's
 * own message loop sees it as it would a real key). */
void pressKey(HWND dialog, UINT virtualKey);
/* A key pressed on one control (sent to it directly). */
void pressKeyOn(HWND dialog, int controlId, UINT virtualKey);

std::string windowText(HWND window);

/* A notice (message box) that the dialog gave over itself. */
struct DialogNotice {
  bool shown = false;
  std::string caption;
  std::string text;
};

/* Clicks a button of the dialog and answers, with its OK, the notice the
 * dialog shows for the click, if any. */
DialogNotice clickAndAnswerNotice(HWND dialog, int controlId);

#endif
