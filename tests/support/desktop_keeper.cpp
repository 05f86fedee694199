/*
 * desktop_keeper: holds Wine's desktop open for a whole test run.
 *
 * Under Wine every window lives on a desktop that a separate process
 * (explorer.exe /desktop) provides. The first process that needs it starts
 * it and waits at most 10 s for it; on a loaded machine it can take longer,
 * and that process then cannot create any window: a dialog fails at once.
 * The desktop process also ends a moment after the last process using the
 * desktop has gone, so a test run whose Wine processes come and go would
 * start it again and again. This program tries once to create a window (the
 * caller runs it again until it succeeds), then writes "ready" to the file
 * named by its argument and stays, a user of the desktop, until it is
 * ended.
 *
 * Exit status: 2 when no window could be created, 1 on a usage error.
 */
#include <windows.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: desktop_keeper READY_FILE\n");
    return 1;
  }
  HWND window = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  if (window == nullptr) return 2;
  DestroyWindow(window);
  FILE *ready = fopen(argv[1], "w");
  if (ready == nullptr) return 1;
  fputs("ready\n", ready);
  fclose(ready);
  Sleep(INFINITE);
  return 0;
}
