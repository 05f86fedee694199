#include "progress_bar.h"

#include "console_text.h"

#include <windows.h>

#include <chrono>

namespace {

enum { barWidth = 16 };

/* The line appears this long after the start: a run that ends first draws
 * nothing, and a later one has a speed to show from the start. */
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

/* Columns of the console window; a line as wide would wrap, and the
 * carriage return would then redraw only its last row. */
size_t consoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
  int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 1 ? static_cast<size_t>(columns) : 80;
}

/* Called with bar->consoleLock held. */
void draw(ProgressBar *bar, const ProgressState &state) {
  double elapsed = static_cast<double>(GetTickCount64() - bar->startMillis) / 1000.0;
  std::string line = progressLineText(state, elapsed);
  if (line.size() >= bar->columns) line.resize(bar->columns - 1);
  std::string text = "\r" + line;
  /* A shorter line than the last leaves no old characters behind. */
  if (line.size() < bar->drawnLength) text += std::string(bar->drawnLength - line.size(), ' ');
  writeToConsole(text);
  bar->drawnLength = line.size();
}

/* Called with bar->consoleLock held. */
void clearLine(ProgressBar *bar) {
  if (bar->drawnLength == 0) return;
  writeToConsole("\r" + std::string(bar->drawnLength, ' ') + "\r");
  bar->drawnLength = 0;
}

/* The drawing thread: waits, takes a copy of the counts, draws without
 * holding the workers up. */
void drawUntilStopped(ProgressBar *bar) {
  int waitMilliseconds = firstDrawMilliseconds;
  for (;;) {
    ProgressState state;
    {
      std::unique_lock<std::mutex> hold(bar->lock);
      bar->wake.wait_for(hold, std::chrono::milliseconds(waitMilliseconds),
                         [bar] { return bar->stopping; });
      if (bar->stopping) break;
      state = bar->state;
    }
    std::lock_guard<std::mutex> console(bar->consoleLock);
    draw(bar, state);
    waitMilliseconds = redrawMilliseconds;
  }
  std::lock_guard<std::mutex> console(bar->consoleLock);
  clearLine(bar);
}

} // namespace

std::string progressLineText(const ProgressState &state, double elapsedSeconds) {
  std::string line = state.label;
  char part[96];
  if (state.fileCount > 1) {
    snprintf(part, sizeof part, " %d/%d files", state.filesDone, state.fileCount);
    line += part;
  }
  double fraction = -1.0;
  if (state.total > 0) {
    fraction = state.done >= state.total
                   ? 1.0
                   : static_cast<double>(state.done) / static_cast<double>(state.total);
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
  if (settled && state.audioSeconds > 0) {
    snprintf(part, sizeof part, ", %.1fx", state.audioSeconds / elapsedSeconds);
    line += part;
  }
  return line;
}

void startProgress(ProgressBar *bar, const std::string &label, int64_t total, int fileCount,
                   bool wanted) {
  bar->state = ProgressState();
  bar->state.label = label;
  bar->state.total = total;
  bar->state.fileCount = fileCount;
  bar->enabled = wanted && standardErrorIsConsole();
  bar->startMillis = GetTickCount64();
  if (bar->enabled) bar->columns = consoleColumns();
  if (bar->enabled) bar->drawer = std::thread(drawUntilStopped, bar);
}

void setProgressTotal(ProgressBar *bar, int64_t total) {
  std::lock_guard<std::mutex> hold(bar->lock);
  bar->state.total = total;
}

void advanceProgress(ProgressBar *bar, int64_t units, double audioSeconds) {
  std::lock_guard<std::mutex> hold(bar->lock);
  bar->state.done += units;
  bar->state.audioSeconds += audioSeconds;
}

void finishFileProgress(ProgressBar *bar) {
  std::lock_guard<std::mutex> hold(bar->lock);
  ++bar->state.filesDone;
}

void printAboveProgress(ProgressBar *bar, FILE *stream, const std::string &line) {
  std::lock_guard<std::mutex> console(bar->consoleLock);
  if (bar->enabled) clearLine(bar);
  writeText(stream, line + "\n");
}

void finishProgress(ProgressBar *bar) {
  {
    std::lock_guard<std::mutex> hold(bar->lock);
    bar->stopping = true;
  }
  bar->wake.notify_all();
  if (bar->drawer.joinable()) bar->drawer.join();
  bar->enabled = false;
}
