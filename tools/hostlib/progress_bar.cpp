#include "progress_bar.h"

#include <windows.h>
#include <stdio.h>

namespace {

enum { barWidth = 24 };

/* The line appears this long after the start: a run that ends first
 * draws nothing, and a later one has a speed to show from the start. */
enum { firstDrawMilliseconds = 500 };

/* Speed and time left are guesses until this much has passed. */
const double settlingSeconds = 0.5;

bool standardErrorIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

/* m:ss, or h:mm:ss from an hour. */
std::string clockText(double seconds) {
  long long whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600)
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

/* The whole text in one write, so that the terminal gets it at once; what
 * the streams hold goes first, so that lines keep their order. */
void writeToConsole(const std::string &text) {
  fflush(stdout);
  fflush(stderr);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

void draw(ProgressBar *bar, uint64_t now) {
  std::string line = progressLineText(*bar, static_cast<double>(now - bar->startMillis) / 1000.0);
  std::string text = "\r" + line;
  /* A shorter line than the last leaves no old characters behind. */
  if (line.size() < bar->drawnLength) text += std::string(bar->drawnLength - line.size(), ' ');
  writeToConsole(text);
  bar->drawnLength = line.size();
  bar->drawnMillis = now;
  bar->drawnOnce = true;
}

void drawWhenDue(ProgressBar *bar) {
  if (!bar->enabled) return;
  uint64_t now = GetTickCount64();
  /* A run that ends within its first moments needs no line. */
  if (now - bar->startMillis < firstDrawMilliseconds) return;
  if (bar->drawnOnce && now - bar->drawnMillis < redrawMilliseconds) return;
  draw(bar, now);
}

} // namespace

std::string progressLineText(const ProgressBar &bar, double elapsedSeconds) {
  std::string line = bar.label;
  char part[96];
  if (bar.fileCount > 1) {
    snprintf(part, sizeof part, " %d/%d files", bar.filesDone, bar.fileCount);
    line += part;
  }
  double fraction = -1.0;
  if (bar.total > 0) {
    fraction = bar.done >= bar.total ? 1.0 : static_cast<double>(bar.done) / static_cast<double>(bar.total);
    char cells[barWidth + 1];
    int filled = static_cast<int>(fraction * barWidth);
    for (int i = 0; i < barWidth; ++i) cells[i] = i < filled ? '#' : '.';
    cells[barWidth] = 0;
    snprintf(part, sizeof part, " [%s] %5.1f%%", cells, fraction * 100.0);
    line += part;
  }
  line += " " + clockText(elapsedSeconds) + " elapsed";
  bool settled = elapsedSeconds >= settlingSeconds;
  if (fraction > 0.0 && settled) {
    line += ", " + clockText(elapsedSeconds * (1.0 - fraction) / fraction) + " left";
  } else if (fraction >= 0.0) {
    line += ", --:-- left";
  }
  if (settled && bar.audioSeconds > 0) {
    snprintf(part, sizeof part, ", %.1fx", bar.audioSeconds / elapsedSeconds);
    line += part;
  }
  return line;
}

void startProgress(ProgressBar *bar, const std::string &label, int64_t total, int fileCount,
                   bool wanted) {
  *bar = ProgressBar();
  bar->label = label;
  bar->total = total;
  bar->fileCount = fileCount;
  bar->enabled = wanted && standardErrorIsConsole();
  bar->startMillis = GetTickCount64();
  drawWhenDue(bar);
}

void advanceProgress(ProgressBar *bar, int64_t units, double audioSeconds) {
  bar->done += units;
  bar->audioSeconds += audioSeconds;
  drawWhenDue(bar);
}

void finishFileProgress(ProgressBar *bar) {
  ++bar->filesDone;
  drawWhenDue(bar);
}

void clearProgressLine(ProgressBar *bar) {
  if (!bar->enabled || !bar->drawnOnce) return;
  writeToConsole("\r" + std::string(bar->drawnLength, ' ') + "\r");
  bar->drawnOnce = false;
  bar->drawnLength = 0;
}

void finishProgress(ProgressBar *bar) {
  clearProgressLine(bar);
  bar->enabled = false;
}
