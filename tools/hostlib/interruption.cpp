#include "interruption.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> interrupted(false);
std::atomic<int> outputsInProgress(0);

/* How long the handler keeps a closing console open for the clean-up. */
enum { closeGraceMilliseconds = 4000, pollMilliseconds = 20 };

BOOL WINAPI onConsoleControl(DWORD event) {
  interrupted = true;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  /* The process ends as soon as this returns. */
  for (int waited = 0; outputsInProgress > 0 && waited < closeGraceMilliseconds;
       waited += pollMilliseconds)
    Sleep(pollMilliseconds);
  return TRUE;
}

} // namespace

void catchInterruption() {
  static std::atomic<bool> installed(false);
  if (installed.exchange(true)) return;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool interruptionRequested() { return interrupted; }

void noteOutputStarted() { ++outputsInProgress; }

void noteOutputEnded() { --outputsInProgress; }
