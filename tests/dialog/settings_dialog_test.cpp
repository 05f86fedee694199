/*
 * The settings dialog, shown by the built module and driven as a user would
 * drive it. Needs a display: scripts/test.sh starts a virtual one.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "dialog_driver.h"
#include "resource_ids.h"
#include "test_files.h"

namespace {

/* Words written out from the settings word's layout. */
SettingsWord vbrWord(uint32_t position) { return position * 4 + 1; }
// The tag 3 fills the low two bits and the bitrate starts at bit 2, so 160 kbps gives 160 * 4 + 3
// = 643.
SettingsWord cbrWord(uint32_t kbps) { return kbps * 4 + 3; }
// Tag 2 in the low two bits, bit 2 for the maximum in force, bit 3 for the minimum, then three
// fields of 9 bits: nominal from bit 4, maximum from 13, minimum from 22. Bit 31 stays clear.
// Nothing is masked, so a value above 511 would run into the next field. The maximum comes before
// the minimum here, the other way round than in abrView.
SettingsWord abrWord(uint32_t nominal, uint32_t max, uint32_t min, bool useMax, bool useMin) {
  return 2u | (useMax ? 4u : 0u) | (useMin ? 8u : 0u) | (nominal << 4) | (max << 13) | (min << 22);
}

// 128 << 4 is 0x800, 256 << 13 is 0x200000 and 64 << 22 is 0x10000000; the tag and both flags add
// 0xE.
const SettingsWord abrWithBothBounds = abrWord(128, 256, 64, true, true); /* 0x1020080E */

// Compares field by field with checks that do not stop the test, so one run names every control
// that differs. A field added to DialogView goes unchecked until it gets a line here.
void expectSameView(const DialogView &expected, const DialogView &actual) {
  EXPECT_EQ(expected.vbrChecked, actual.vbrChecked);
  EXPECT_EQ(expected.abrChecked, actual.abrChecked);
  EXPECT_EQ(expected.sliderPosition, actual.sliderPosition);
  EXPECT_EQ(expected.qualityText, actual.qualityText);
  EXPECT_EQ(expected.nominalText, actual.nominalText);
  EXPECT_EQ(expected.minText, actual.minText);
  EXPECT_EQ(expected.maxText, actual.maxText);
  EXPECT_EQ(expected.useMinChecked, actual.useMinChecked);
  EXPECT_EQ(expected.useMaxChecked, actual.useMaxChecked);
}

/* The view of a dialog opened at the defaults, apart from the mode buttons. */
DialogView defaultView(bool vbrChecked) {
  // A new view has abrChecked and both bound flags false. With vbrChecked false as well, it
  // describes a dialog with no mode chosen, which is what a Cbr word shows.
  DialogView view;
  view.vbrChecked = vbrChecked;
  // The text is the position less 200, in hundredths: (500 - 200) / 100 = 3.00.
  view.sliderPosition = 500;
  view.qualityText = "3.00";
  view.nominalText = "160";
  view.minText = "1";
  view.maxText = "320";
  return view;
}

// Slider and quality text stay at the defaults, since an Abr word carries no quality. The bitrates
// are text, so a case can expect "0" although OK would store 1.
DialogView abrView(const char *nominal, const char *min, const char *max, bool useMin,
                   bool useMax) {
  DialogView view = defaultView(false);
  view.abrChecked = true;
  view.nominalText = nominal;
  view.minText = min;
  view.maxText = max;
  view.useMinChecked = useMin;
  view.useMaxChecked = useMax;
  return view;
}

// The bitrate edits keep their defaults, since a Vbr word holds only a slider position.
DialogView vbrView(int position, const char *qualityText) {
  DialogView view = defaultView(true);
  view.sliderPosition = position;
  view.qualityText = qualityText;
  return view;
}

// Loads the module and registers the control classes for each test, and gives the tests show() for
// runs in which the dialog must appear. Tests that expect no dialog call runSettingsDialog
// themselves, because show() counts a missing dialog as a failure.
class SettingsDialog : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a module
  // that did not load. The classes have to be registered before a dialog is asked for: the module
  // does not do it.
  void SetUp() override {
    ASSERT_TRUE(module.loaded());
    ASSERT_TRUE(registerCommonControls());
  }

  /* Runs the dialog and checks that it came up and that the steps ended it. */
  DialogRun show(SettingsWord word, const DialogSteps &steps, HWND parent = nullptr) {
    // The call returns only after the dialog has ended, and the steps run inside it. That is why
    // the tests' lambdas may capture their local variables by reference.
    DialogRun run = runSettingsDialog(*module, word, steps, parent);
    // These checks are not fatal: the ASSERT macros need a function that returns void, and the
    // caller still gets the run to compare its result.
    EXPECT_TRUE(run.shown) << dialogNotShownMessage();
    EXPECT_FALSE(run.leftOpen) << "the steps left the dialog open";
    return run;
  }

  LoadedModule module;
};

// What the dialog shows and what OK returns are kept apart because they can differ: a zero maximum
// is shown as "0" but stored as 1.
struct OpeningCase {
  const char *what;
  SettingsWord word;
  DialogView shows;
  SettingsWord okGives; /* OK pressed without any change */
};

TEST_F(SettingsDialog, ShowsTheWordAndOkWithoutChangesGivesItBackNormalised) {
  // 2001 is the default position 500 as a Vbr word, 500 * 4 + 1. 0xFFFFFFFC has its low two bits
  // clear, so it counts as tag 0 and its other bits are ignored. Position 1500 is held to the
  // slider's end at 1200, so OK gives 4801 and not 6001.
  const std::vector<OpeningCase> cases = {
      {"word 0", 0, defaultView(true), 2001},
      {"tag 0 with every other bit set", 0xFFFFFFFCu, defaultView(true), 2001},
      {"Abr, zero maximum, bit 31 set", abrWord(128, 0, 64, false, true) | 0x80000000u,
       abrView("128", "64", "0", true, false), abrWord(128, 1, 64, false, true)},
      {"Abr, zero nominal and minimum, both bounds on", abrWord(0, 300, 0, true, true),
       abrView("0", "0", "300", true, true), abrWord(1, 300, 1, true, true)},
      {"Abr at the field limits", abrWord(511, 511, 511, true, false),
       abrView("511", "511", "511", false, true), abrWord(511, 511, 511, true, false)},
      {"Vbr at 1500, beyond the slider", vbrWord(1500), vbrView(1200, "10.00"), vbrWord(1200)},
      {"Vbr at 0", vbrWord(0), vbrView(0, "-2.00"), vbrWord(0)},
      {"Vbr at 150", vbrWord(150), vbrView(150, "-0.50"), vbrWord(150)},
      /* No radio button is checked, so OK keeps the host's Cbr word. */
      {"Cbr 160 kbps", cbrWord(160), defaultView(false), cbrWord(160)},
      {"Cbr 0 kbps", cbrWord(0), defaultView(false), cbrWord(0)},
  };
  for (const OpeningCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Filled inside the steps, because the controls are gone once the dialog has ended. The
    // reading therefore comes before the click on OK.
    DialogView shown;
    DialogRun run = show(c.word, [&](HWND dialog) {
      shown = readDialog(dialog);
      clickButton(dialog, IDOK);
    });
    expectSameView(c.shows, shown);
    EXPECT_EQ(c.okGives, run.result);
  }
}

TEST_F(SettingsDialog, ControlsAreSetUpWithTheirRangesAndOkHasTheFocus) {
  // The starting values differ from the expected ones, so a message that went unanswered cannot
  // pass: the slider's minimum starts at -1 because 0 is the right answer, and the up-down bounds
  // start at 0 because 1 and 511 are.
  struct Setup {
    int spinLower[3] = {};
    int spinUpper[3] = {};
    long sliderMin = -1, sliderMax = -1, pageSize = -1;
    bool okFocused = false;
    bool cbrControlsAbsent = false;
    std::vector<int> tabOrder; /* from OK, as the Tab key goes */
  } setup;
  const int spins[3] = {IDC_NOMINAL_BITRATE_SPIN, IDC_MIN_BITRATE_SPIN, IDC_MAX_BITRATE_SPIN};
  show(0, [&](HWND dialog) {
    for (int i = 0; i < 3; ++i) {
      // The message writes both bounds through the pointers it is given. That works because the
      // dialog runs in the test's own process.
      SendDlgItemMessageA(dialog, spins[i], UDM_GETRANGE32,
                          reinterpret_cast<WPARAM>(&setup.spinLower[i]),
                          reinterpret_cast<LPARAM>(&setup.spinUpper[i]));
    }
    HWND slider = GetDlgItem(dialog, IDC_QUALITY_SLIDER);
    setup.sliderMin = static_cast<long>(SendMessageA(slider, TBM_GETRANGEMIN, 0, 0));
    setup.sliderMax = static_cast<long>(SendMessageA(slider, TBM_GETRANGEMAX, 0, 0));
    setup.pageSize = static_cast<long>(SendMessageA(slider, TBM_GETPAGESIZE, 0, 0));
    // Read before anything is clicked, since a click can move the focus.
    setup.okFocused = GetFocus() == GetDlgItem(dialog, IDOK);
    // GetDlgItem returns null for an ID that the dialog does not contain.
    setup.cbrControlsAbsent = GetDlgItem(dialog, IDC_CONSTANT_BITRATE) == nullptr &&
                              GetDlgItem(dialog, IDC_CONSTANT_BITRATE_SPIN) == nullptr &&
                              GetDlgItem(dialog, IDC_MODE_CBR) == nullptr;
    HWND stop = GetDlgItem(dialog, IDOK);
    // Nine steps for eight other stops: the ninth must come back to OK, which shows that the tab
    // order is a closed round with no further stop in it.
    for (int i = 0; i < 9; ++i) {
      stop = GetNextDlgTabItem(dialog, stop, FALSE);
      setup.tabOrder.push_back(GetDlgCtrlID(stop));
    }
    clickButton(dialog, IDCANCEL);
  });
  for (int i = 0; i < 3; ++i) {
    // 511 is the largest number that a 9-bit bitrate field of the word holds.
    EXPECT_EQ(1, setup.spinLower[i]) << "up-down " << spins[i];
    EXPECT_EQ(511, setup.spinUpper[i]) << "up-down " << spins[i];
  }
  EXPECT_EQ(0, setup.sliderMin);
  EXPECT_EQ(1200, setup.sliderMax);
  EXPECT_EQ(100, setup.pageSize);
  EXPECT_TRUE(setup.okFocused);
  EXPECT_TRUE(setup.cbrControlsAbsent);
  /* The template's tab stops, and the checked radio button: the button
   * class gives a radio button a tab stop while it is checked. */
  const std::vector<int> tabOrder = {IDCANCEL,
                                     IDC_MODE_VBR,
                                     IDC_QUALITY_SLIDER,
                                     IDC_NOMINAL_BITRATE,
                                     IDC_USE_MIN_BITRATE,
                                     IDC_MIN_BITRATE,
                                     IDC_USE_MAX_BITRATE,
                                     IDC_MAX_BITRATE,
                                     IDOK};
  EXPECT_EQ(tabOrder, setup.tabOrder);
}

TEST_F(SettingsDialog, QualityTextFollowsTheSlider) {
  struct TextCase {
    int position;
    const char *text;
  };
  // Positions 150 and 199 lie just under zero quality, where the whole part is 0 and the minus
  // sign must still appear: (199 - 200) / 100 = -0.01. 99 has a whole part other than 0. 1300 is
  // past the slider's end and must read like 1200.
  const std::vector<TextCase> drags = {
      {0, "-2.00"},  {150, "-0.50"}, {199, "-0.01"},  {200, "0.00"}, {201, "0.01"},
      {500, "3.00"}, {1199, "9.99"}, {1200, "10.00"}, {99, "-1.01"}, {1300, "10.00"},
  };
  /* Keys on the slider make it notify by itself; Page keys step by 100. */
  struct KeyCase {
    UINT key;
    int position;
    const char *text;
  };
  // Each key continues from the position the one before left: Home 0, Page Down 100, Right 101,
  // Page Up 1, End 1200, Left 1199. Home comes first so that the result does not depend on where
  // the drags ended. Changing the order changes the expected numbers.
  const std::vector<KeyCase> keys = {
      {VK_HOME, 0, "-2.00"},  {VK_NEXT, 100, "-1.00"}, {VK_RIGHT, 101, "-0.99"},
      {VK_PRIOR, 1, "-1.99"}, {VK_END, 1200, "10.00"}, {VK_LEFT, 1199, "9.99"},
  };
  std::vector<std::string> dragTexts, keyTexts;
  std::vector<int> keyPositions;
  // The steps only collect; the comparing is done after the dialog has closed, so a wrong text
  // cannot keep the steps from reaching Cancel.
  show(0, [&](HWND dialog) {
    for (const TextCase &c : drags) {
      dragSlider(dialog, c.position);
      dragTexts.push_back(readDialog(dialog).qualityText);
    }
    for (const KeyCase &c : keys) {
      // The key goes straight to the slider, which needs no focus for it. The slider moves itself
      // and notifies the dialog, unlike in dragSlider, where the driver sends the notification.
      pressKeyOn(dialog, IDC_QUALITY_SLIDER, c.key);
      DialogView view = readDialog(dialog);
      keyPositions.push_back(view.sliderPosition);
      keyTexts.push_back(view.qualityText);
    }
    clickButton(dialog, IDCANCEL);
  });
  // The lists stay empty when the dialog never came up, so the sizes must agree before the loop
  // indexes them.
  ASSERT_EQ(drags.size(), dragTexts.size());
  for (size_t i = 0; i < drags.size(); ++i) {
    EXPECT_EQ(drags[i].text, dragTexts[i]) << "slider dragged to " << drags[i].position;
  }
  ASSERT_EQ(keys.size(), keyTexts.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].position, keyPositions[i]) << "key " << keys[i].key;
    EXPECT_EQ(keys[i].text, keyTexts[i]) << "key " << keys[i].key;
  }
}

// One editing session: the word the dialog opens with, the user's actions, and the word that must
// come back.
struct ActionCase {
  const char *what;
  SettingsWord word;
  DialogSteps steps; /* ends with OK pressed */
  SettingsWord gives;
};

TEST_F(SettingsDialog, OkStoresWhatTheUserSet) {
  const std::vector<ActionCase> cases = {
      {"slider dragged to 150", 0,
       [](HWND d) {
         // Position 150 packs to 150 * 4 + 1 = 601.
         dragSlider(d, 150);
         clickButton(d, IDOK);
       },
       vbrWord(150)},
      {"slider dragged to 1200, then Enter", 0,
       [](HWND d) {
         dragSlider(d, 1200);
         // pressKey posts the key, so it is handled only after these steps return to the dialog's
         // message loop. It has to be the last action.
         pressKey(d, VK_RETURN);
       },
       vbrWord(1200)},
      {"ABR clicked", 0,
       [](HWND d) {
         // The defaults 160, 320 and 1 are stored although neither bound is in force: 0xA00 +
         // 0x280000 + 0x400000 + tag 2 = 0x00680A02.
         clickButton(d, IDC_MODE_ABR);
         clickButton(d, IDOK);
       },
       abrWord(160, 320, 1, false, false)},
      {"ABR with both bounds typed in", 0,
       [](HWND d) {
         // Both bound boxes start clear on a word 0, so one click each switches them on. typeInto
         // replaces the whole text, so the default 160 does not remain in front of 128.
         clickButton(d, IDC_MODE_ABR);
         clickButton(d, IDC_USE_MIN_BITRATE);
         clickButton(d, IDC_USE_MAX_BITRATE);
         typeInto(d, IDC_NOMINAL_BITRATE, "128");
         typeInto(d, IDC_MIN_BITRATE, "64");
         typeInto(d, IDC_MAX_BITRATE, "256");
         clickButton(d, IDOK);
       },
       abrWithBothBounds},
      {"VBR clicked on an Abr word: slider at its default", abrWithBothBounds,
       [](HWND d) {
         // An Abr word has no quality to carry over, so the slider still stands at 500 when VBR is
         // chosen.
         clickButton(d, IDC_MODE_VBR);
         clickButton(d, IDOK);
       },
       vbrWord(500)},
      {"ABR clicked on a Cbr word: edits at their defaults", cbrWord(96),
       [](HWND d) {
         // The 96 kbps of the Cbr word do not become the nominal bitrate: the edits hold their
         // defaults whatever that word says.
         clickButton(d, IDC_MODE_ABR);
         clickButton(d, IDOK);
       },
       abrWord(160, 320, 1, false, false)},
      {"VBR clicked on a Cbr word", cbrWord(96),
       [](HWND d) {
         clickButton(d, IDC_MODE_VBR);
         clickButton(d, IDOK);
       },
       vbrWord(500)},
      {"minimum bound switched off", abrWithBothBounds,
       [](HWND d) {
         // The box is ticked when the dialog opens, so the click clears it. Only the flag goes;
         // the 64 stays in the minimum field and in the word.
         clickButton(d, IDC_USE_MIN_BITRATE);
         clickButton(d, IDOK);
       },
       abrWord(128, 256, 64, true, false)},
      /* Fields that the word does not use are stored as its packing
       * stores them, without a notice. */
      {"600 typed into a minimum not in force", abrWord(128, 256, 64, true, false),
       [](HWND d) {
         // The minimum is switched off, so 600 is cut to 511 without a notice. With the bound in
         // force, OK would have to speak up first.
         typeInto(d, IDC_MIN_BITRATE, "600");
         clickButton(d, IDOK);
       },
       abrWord(128, 256, 511, true, false)},
      {"VBR chosen: the bitrate fields are not the word's", abrWithBothBounds,
       [](HWND d) {
         clickButton(d, IDC_MODE_VBR);
         // 28999 is far over the limit, yet OK closes at once: in VBR mode the field has no part
         // in the word.
         typeInto(d, IDC_NOMINAL_BITRATE, "28999");
         clickButton(d, IDOK);
       },
       vbrWord(500)},
      {"letters typed among digits are refused", abrWithBothBounds,
       [](HWND d) {
         // The edit drops the x and keeps both digits, so 96 is stored.
         typeInto(d, IDC_MIN_BITRATE, "9x6");
         clickButton(d, IDOK);
       },
       abrWord(128, 256, 96, true, true)},
      {"arrow keys step within 1 to 511", abrWord(510, 2, 1, false, true),
       [](HWND d) {
         // One press more than needed at each end: 510 goes up to 511 and stays there, 2 goes down
         // to 1 and stays there, and the minimum is at 1 already. The maximum may end below the
         // nominal because it is not in force.
         for (int i = 0; i < 3; ++i) pressKeyOn(d, IDC_NOMINAL_BITRATE, VK_UP);
         for (int i = 0; i < 3; ++i) pressKeyOn(d, IDC_MAX_BITRATE, VK_DOWN);
         pressKeyOn(d, IDC_MIN_BITRATE, VK_DOWN);
         clickButton(d, IDOK);
       },
       abrWord(511, 1, 1, false, true)},
  };
  for (const ActionCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The steps run inside this call and press OK as their last act. If they did not, the driver's
    // watchdog would end the dialog and show() would report it.
    DialogRun run = show(c.word, c.steps);
    EXPECT_EQ(c.gives, run.result) << std::hex << "0x" << c.gives << " != 0x" << run.result;
  }
}

/* The notices OK gives in ABR mode before it takes the word, each
 * answered; the steps end with OK taken without a notice. */
TEST_F(SettingsDialog, OkSaysWhatItWouldNotTakeAsShownAndStaysOpen) {
  // The common ending of the notices that come after the dialog has corrected a field by itself.
  // The notices about bounds in conflict change no field and end with advice of their own.
  const std::string check = "\n\nCheck it and press OK again.";
  // Names the nominal as 1 kbps because it appears in the case where an emptied nominal field has
  // just been set to 1.
  const std::string minAbove =
      "The minimum bitrate (64 kbps) is above the nominal bitrate (1 kbps). The minimum must not "
      "exceed the average: the encoder would drop it.\n\nLower the minimum, raise the nominal "
      "bitrate, or clear Min. bitrate.";
  // A session with several presses of OK: edit runs once at the start, each notice belongs to one
  // press, and fix runs before the last press. Where the dialog has already put a field right, fix
  // is empty and pressing OK again is enough.
  struct Case {
    const char *what;
    SettingsWord word;
    std::function<void(HWND)> edit;   /* before the first OK */
    std::vector<std::string> notices; /* one per OK pressed, in order, each answered */
    std::function<void(HWND)> fix;    /* before the OK that takes the word; may be empty */
    SettingsWord gives;
    const char *nominalShown; /* after the notices, or null */
  };
  // A field out of range is corrected first and the bounds are compared on a later press. With the
  // nominal emptied, the first OK sets it to 1, the second finds the minimum 64 above 1, and only
  // clearing that bound lets the third through. In the first case the maximum 256 is below the
  // corrected 511 and raises no notice, as it is not in force.
  const std::vector<Case> cases = {
      {"28999 typed as nominal",
       abrWord(128, 256, 64, false, true),
       [](HWND d) { typeInto(d, IDC_NOMINAL_BITRATE, "28999"); },
       {"The nominal bitrate 28999 kbps is above the highest the settings hold, 511 kbps: the "
        "field now reads 511 kbps." +
        check},
       nullptr,
       abrWord(511, 256, 64, false, true),
       "511"},
      {"a number beyond 32 bits typed as maximum",
       abrWithBothBounds,
       [](HWND d) { typeInto(d, IDC_MAX_BITRATE, "99999999999"); },
       {"The maximum bitrate 99999999999 kbps is above the highest the settings hold, 511 kbps: "
        "the field now reads 511 kbps." +
        check},
       nullptr,
       abrWord(128, 511, 64, true, true),
       "128"},
      {"nominal emptied: the lowest, then the minimum above it",
       abrWithBothBounds,
       [](HWND d) { typeInto(d, IDC_NOMINAL_BITRATE, ""); },
       {"The nominal bitrate field holds no number: the field now reads the lowest bitrate, 1 "
        "kbps." +
            check,
        minAbove},
       [](HWND d) { clickButton(d, IDC_USE_MIN_BITRATE); },
       abrWord(1, 256, 64, true, false),
       "1"},
      {"0 typed as nominal",
       abrWord(128, 256, 64, false, false),
       [](HWND d) { typeInto(d, IDC_NOMINAL_BITRATE, "0"); },
       {"The nominal bitrate field holds 0 kbps: the field now reads the lowest bitrate, 1 kbps." +
        check},
       nullptr,
       abrWord(1, 256, 64, false, false),
       "1"},
      {"a host's word with its minimum above the nominal, confirmed as it is",
       abrWord(128, 320, 300, false, true),
       nullptr,
       {"The minimum bitrate (300 kbps) is above the nominal bitrate (128 kbps). The minimum must "
        "not exceed the average: the encoder would drop it.\n\nLower the minimum, raise the "
        "nominal bitrate, or clear Min. bitrate."},
       [](HWND d) { typeInto(d, IDC_MIN_BITRATE, "96"); },
       abrWord(128, 320, 96, false, true),
       "128"},
      {"a maximum typed below the nominal",
       abrWithBothBounds,
       [](HWND d) { typeInto(d, IDC_MAX_BITRATE, "100"); },
       {"The maximum bitrate (100 kbps) is below the nominal bitrate (128 kbps). The maximum must "
        "not be under the average: the encoder would drop it.\n\nRaise the maximum, lower the "
        "nominal bitrate, or clear Max. bitrate."},
       [](HWND d) { clickButton(d, IDC_USE_MAX_BITRATE); },
       abrWord(128, 100, 64, false, true),
       "128"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DialogNotice> notices;
    std::string nominalAfter;
    DialogRun run = show(c.word, [&](HWND dialog) {
      if (c.edit) c.edit(dialog);
      // Runs one press beyond the expected notices: with one notice, press 0 brings it up and
      // press 1 must be accepted. Press numbers match the indexes of c.notices, and the extra one
      // is where fix belongs.
      for (size_t press = 0; press <= c.notices.size(); ++press) {
        if (press == c.notices.size() && c.fix) c.fix(dialog);
        // Presses OK and also answers the notice, if one comes. The notice has a modal loop of its
        // own, so a plain clickButton would not return until somebody closed it.
        DialogNotice notice = clickAndAnswerNotice(dialog, IDOK);
        if (!notice.shown) return; /* OK took the word and ended the dialog */
        notices.push_back(notice);
        // Overwritten after each notice, so it ends up with the text left by the last one.
        nominalAfter = readDialog(dialog).nominalText;
      }
      clickButton(dialog, IDCANCEL); /* more notices than expected */
    });
    // Fatal, because the loop below indexes both lists. It also ends the test, so the cases after
    // a wrong count do not run.
    ASSERT_EQ(c.notices.size(), notices.size());
    for (size_t i = 0; i < notices.size(); ++i) {
      EXPECT_EQ("Vorbis encoder settings", notices[i].caption);
      EXPECT_EQ(c.notices[i], notices[i].text);
    }
    EXPECT_EQ(c.nominalShown, nominalAfter);
    EXPECT_EQ(c.gives, run.result) << std::hex << "0x" << c.gives << " != 0x" << run.result;
  }
}

TEST_F(SettingsDialog, RadioButtonsExcludeEachOtherAcrossGroups) {
  std::vector<std::pair<bool, bool>> states; /* VBR, ABR after each click */
  // Both buttons are also clicked while already checked, which must change nothing: a radio button
  // does not toggle off as a check box does.
  const int clicks[] = {IDC_MODE_ABR, IDC_MODE_VBR, IDC_MODE_VBR, IDC_MODE_ABR, IDC_MODE_ABR};
  // Starts from a Cbr word, with neither button checked, so the first click has no other button to
  // clear.
  DialogRun run = show(cbrWord(160), [&](HWND dialog) {
    for (int id : clicks) {
      clickButton(dialog, id);
      DialogView view = readDialog(dialog);
      states.push_back({view.vbrChecked, view.abrChecked});
    }
    clickButton(dialog, IDOK);
  });
  const std::vector<std::pair<bool, bool>> expected = {
      {false, true}, {true, false}, {true, false}, {false, true}, {false, true}};
  EXPECT_EQ(expected, states);
  // The last click chose ABR, so OK replaces the Cbr word with the ABR defaults.
  EXPECT_EQ(abrWord(160, 320, 1, false, false), run.result);
}

TEST_F(SettingsDialog, CommandsWithANotificationCodeAreIgnored) {
  bool stillOpen = false;
  DialogView after;
  DialogRun run = show(0, [&](HWND dialog) {
    // The high half of wParam holds the notification code, and a plain click has 0 there. The IDs
    // are ones the dialog does act on, so only the code can make it ignore them.
    const WPARAM commands[] = {MAKEWPARAM(IDOK, 1), MAKEWPARAM(IDCANCEL, 1),
                               MAKEWPARAM(IDC_MODE_ABR, BN_DOUBLECLICKED)};
    for (WPARAM command : commands) SendMessageA(dialog, WM_COMMAND, command, 0);
    // The commands were sent, not posted, so they have been handled by now. EndDialog hides the
    // window at once, so a command that was obeyed would show here.
    stillOpen = IsWindowVisible(dialog) != FALSE;
    after = readDialog(dialog);
    clickButton(dialog, IDOK);
  });
  EXPECT_TRUE(stillOpen);
  // The opening state for word 0 is VBR; the double-click code on the ABR button must not have
  // switched it.
  EXPECT_TRUE(after.vbrChecked);
  EXPECT_FALSE(after.abrChecked);
  EXPECT_EQ(2001u, run.result);
}

// The function is a plain pointer, so the lambdas in the table cannot capture anything; they work
// from the window handle alone.
struct DismissCase {
  const char *what;
  void (*dismiss)(HWND dialog);
};

TEST_F(SettingsDialog, CancelEscapeAndClosingKeepTheOldWord) {
  // Every way but the Cancel button posts its message, so the dialog closes only after the steps
  // have returned to its message loop.
  const std::vector<DismissCase> ways = {
      {"Cancel clicked", [](HWND d) { clickButton(d, IDCANCEL); }},
      {"Escape pressed", [](HWND d) { pressKey(d, VK_ESCAPE); }},
      {"Close chosen from the system menu",
       [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"window closed", [](HWND d) { PostMessageA(d, WM_CLOSE, 0, 0); }},
  };
  // One word without a mode, one Abr and one Cbr. Word 0 matters most: OK would turn it into 2001,
  // while a cancelled dialog must hand back 0.
  const SettingsWord words[] = {0, abrWithBothBounds, cbrWord(160)};
  for (const DismissCase &way : ways) {
    for (SettingsWord word : words) {
      SCOPED_TRACE(std::string(way.what) + ", word " + std::to_string(word));
      DialogRun run = show(word, [&](HWND dialog) {
        /* Change everything first: none of it may reach the host. */
        clickButton(dialog, IDC_MODE_ABR);
        // ABR is already chosen here, so this moves a slider that the mode does not use; together
        // with the edit and the box it leaves changes in every kind of control. The dismissal
        // stays last, since no control may be used after it.
        dragSlider(dialog, 900);
        typeInto(dialog, IDC_NOMINAL_BITRATE, "300");
        clickButton(dialog, IDC_USE_MAX_BITRATE);
        way.dismiss(dialog);
      });
      EXPECT_EQ(word, run.result);
    }
  }
}

TEST_F(SettingsDialog, TheDialogIsOwnedByTheHostsWindow) {
  // STATIC is a class that Windows provides, so the test registers none. The window is never
  // shown; it only has to exist to be an owner.
  HWND parent = CreateWindowExA(0, "STATIC", "host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(nullptr, parent);
  bool parentDisabled = false;
  DialogRun run = show(
      0,
      [&](HWND dialog) {
        // Has to be read inside the steps: the owner is enabled again when the dialog ends, as the
        // check after the run expects.
        parentDisabled = IsWindowEnabled(parent) == FALSE;
        clickButton(dialog, IDCANCEL);
      },
      parent);
  EXPECT_EQ(parent, run.owner);
  EXPECT_TRUE(parentDisabled) << "a modal dialog disables its owner while it is up";
  EXPECT_TRUE(IsWindowEnabled(parent));
  // Destroyed only after the run: destroying an owner also destroys the windows it owns.
  DestroyWindow(parent);
}

TEST_F(SettingsDialog, ADialogThatCannotBeCreatedKeepsTheOldWord) {
  /* The test program has no template 102: the module must look it up under
   * the handle it is given, and fail quietly. */
  HINSTANCE withoutTemplate = GetModuleHandleA(nullptr);
  // The word must come back bit for bit, not normalised: 0 stays 0 and does not become 2001, and
  // 0xFFFFFFFF keeps its top bits.
  const SettingsWord words[] = {0, 2001, abrWithBothBounds, cbrWord(160), 0xFFFFFFFFu};
  for (SettingsWord word : words) {
    SCOPED_TRACE(word);
    // Called directly because show() would report the missing dialog as a failure. The steps
    // should never run; they press OK so that a dialog that did appear would end and fail the
    // checks below without waiting for the watchdog.
    DialogRun run = runSettingsDialog(
        *module, word, [](HWND dialog) { clickButton(dialog, IDOK); }, nullptr, withoutTemplate);
    EXPECT_FALSE(run.shown);
    EXPECT_EQ(word, run.result);
  }
}

TEST_F(SettingsDialog, AMissingSliderClassKeepsTheOldWord) {
  /* A host that has not registered the common-control classes: the module
   * registers nothing itself, so the dialog cannot be made. */
  HMODULE commonControls = GetModuleHandleA("comctl32.dll");
  // GetModuleHandleA finds only a library that is already loaded. The class was registered under
  // this library's handle, so that handle is needed to remove it.
  ASSERT_NE(nullptr, commonControls);
  // Undoes, for the entire process, what SetUp registered. UnregisterClass fails while a window of
  // the class still exists, so no dialog may be open here.
  ASSERT_TRUE(UnregisterClassA(TRACKBAR_CLASSA, commonControls));
  const SettingsWord words[] = {0, abrWithBothBounds};
  for (SettingsWord word : words) {
    SCOPED_TRACE(word);
    // The instance is left to its default, the module's own handle, so the template is found this
    // time and only the slider's class is lacking. One control that cannot be created makes the
    // creation of the dialog fail.
    DialogRun run =
        runSettingsDialog(*module, word, [](HWND dialog) { clickButton(dialog, IDOK); });
    EXPECT_FALSE(run.shown);
    EXPECT_EQ(word, run.result);
  }
}

} // namespace
