#include "progress_bar.h"

#include <windows.h>
#include <stdio.h>

namespace {

enum { barWidth = 30 };

bool standardErrorIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void draw(ProgressBar *bar) {
  if (bar->total > 0) {
    int permille = static_cast<int>(bar->done >= bar->total ? 1000 : bar->done * 1000 / bar->total);
    if (permille == bar->lastPermille) return;
    bar->lastPermille = permille;
    char cells[barWidth + 1];
    int filled = permille * barWidth / 1000;
    for (int i = 0; i < barWidth; ++i) cells[i] = i < filled ? '#' : '.';
    cells[barWidth] = 0;
    fprintf(stderr, "\r%s [%s] %3d%%", bar->label.c_str(), cells, permille / 10);
  } else {
    fprintf(stderr, "\r%s %lld", bar->label.c_str(), static_cast<long long>(bar->done));
  }
  fflush(stderr);
}

} // namespace

void startProgress(ProgressBar *bar, const std::string &label, int64_t total) {
  *bar = ProgressBar();
  bar->label = label;
  bar->total = total;
  bar->enabled = standardErrorIsConsole();
  if (bar->enabled) draw(bar);
}

void advanceProgress(ProgressBar *bar, int64_t units) {
  bar->done += units;
  if (bar->enabled) draw(bar);
}

void finishProgress(ProgressBar *bar) {
  if (!bar->enabled) return;
  fprintf(stderr, "\r%*s\r", static_cast<int>(bar->label.size()) + barWidth + 8, "");
  fflush(stderr);
}
