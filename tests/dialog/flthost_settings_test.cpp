/*
 * flthost settings, run as its own process: the test finds the dialog that
 * flthost shows, works it from outside, and reads what flthost prints.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "resource_ids.h"
#include "test_files.h"

namespace {

const char dialogCaption[] = "Vorbis encoder settings [Velmob5.7]";

std::string flthostPath() {
  std::string module = builtModulePath();
  size_t slash = module.find_last_of("/\\");
  return module.substr(0, slash + 1) + "flthost.exe";
}

struct HostRun {
  bool started = false;
  bool dialogFound = false;
  DWORD exitCode = 0;
  std::string output;
};

/* How long flthost may take to show its dialog, and then to end once the
 * dialog is dealt with: a Wine process starting on a loaded machine can take
 * many seconds, and only a real fault takes a minute. */
const DWORD appearDeadlineMs = 60000;
const DWORD exitDeadlineMs = 60000;

/* Starts "flthost settings ARGS", waits for its dialog until it is visible,
 * flthost ends or the deadline passes, hands the dialog to work (null when
 * none came), and collects what flthost printed. */
HostRun runFlthostSettings(const std::string &args, void (*work)(HWND dialog)) {
  HostRun run;
  ScratchFolder folder;
  std::string outputPath = folder.path("output.txt");
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) return run;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
  std::string commandLine = "\"" + flthostPath() + "\" settings " + args;
  std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back('\0');
  run.started = CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &process) != FALSE;
  CloseHandle(output);
  if (!run.started) return run;

  HWND dialog = nullptr;
  DWORD startedAt = GetTickCount();
  while (dialog == nullptr && GetTickCount() - startedAt < appearDeadlineMs) {
    if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) break;
    HWND found = FindWindowA("#32770", dialogCaption);
    DWORD owner = 0;
    if (found != nullptr) GetWindowThreadProcessId(found, &owner);
    if (found != nullptr && owner == process.dwProcessId && IsWindowVisible(found)) dialog = found;
  }
  run.dialogFound = dialog != nullptr;
  work(dialog);
  if (WaitForSingleObject(process.hProcess, exitDeadlineMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::vector<unsigned char> bytes = readWholeFile(outputPath);
  /* flthost writes text: line ends come as CR LF. */
  for (unsigned char byte : bytes) {
    if (byte != '\r') run.output += static_cast<char>(byte);
  }
  return run;
}

void clickInOtherProcess(HWND dialog, int controlId) {
  SendMessageA(GetDlgItem(dialog, controlId), BM_CLICK, 0, 0);
}

struct HostCase {
  const char *args;
  void (*work)(HWND dialog);
  const char *printed;
};

TEST(FlthostSettings, ShowsTheDialogAndPrintsTheWordWithItsMeaning) {
  const std::vector<HostCase> cases = {
      {"", [](HWND d) { clickInOtherProcess(d, IDCANCEL); },
       "settings word: 0 (0x00000000), unchanged\n"
       "means: VBR, quality 3.00 (library quality 0.300), all defaults\n"},
      {"0", [](HWND d) { clickInOtherProcess(d, IDOK); },
       "settings word: 2001 (0x000007D1)\n"
       "means: VBR, quality 3.00 (library quality 0.300)\n"},
      {"0x1020080E", [](HWND d) { clickInOtherProcess(d, IDOK); },
       "settings word: 270534670 (0x1020080E), unchanged\n"
       "means: ABR, nominal 128 kbps, minimum 64 kbps, maximum 256 kbps\n"},
      {"643",
       [](HWND d) {
         clickInOtherProcess(d, IDC_MODE_ABR);
         clickInOtherProcess(d, IDOK);
       },
       "settings word: 6818306 (0x00680A02)\n"
       "means: ABR, nominal 160 kbps, no minimum, no maximum\n"},
      {"643", [](HWND d) { PostMessageA(d, WM_CLOSE, 0, 0); },
       "settings word: 643 (0x00000283), unchanged\n"
       "means: CBR, 160 kbps\n"},
      {"1", [](HWND d) { clickInOtherProcess(d, IDOK); },
       "settings word: 1 (0x00000001), unchanged\n"
       "means: VBR, quality -2.00 (library quality -0.200)\n"},
  };
  for (const HostCase &c : cases) {
    SCOPED_TRACE(std::string("flthost settings ") + c.args);
    HostRun run = runFlthostSettings(c.args, c.work);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.dialogFound);
    EXPECT_EQ(0u, run.exitCode);
    EXPECT_EQ(c.printed, run.output);
  }
}

TEST(FlthostSettings, RefusesAWordThatIsNoNumberWithoutShowingTheDialog) {
  /* Quoted words reach flthost with their spaces. */
  const char *const words[] = {"nonsense", "12x",    "-1",     "0x100000000", "1 2",
                               "0x",       "\" 5\"", "\"5 \"", "+5",          "\"0x 5\""};
  for (const char *word : words) {
    SCOPED_TRACE(word);
    HostRun run = runFlthostSettings(word, [](HWND dialog) {
      if (dialog != nullptr) PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.dialogFound);
    EXPECT_EQ(2u, run.exitCode);
    EXPECT_NE(std::string::npos, run.output.find("flthost settings")) << run.output;
  }
}

} // namespace
