#include "console_text.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <stdarg.h>

#include "file_names.h"

std::vector<std::string> utf8Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

namespace {

/* The console behind stream, or null when it goes to a pipe or a file. */
HANDLE consoleOf(FILE *stream) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return nullptr;
  return handle;
}

} // namespace

void useLineFeedsOffConsole() {
  for (FILE *stream : {stdout, stderr})
    if (consoleOf(stream) == nullptr) _setmode(_fileno(stream), _O_BINARY);
}

void writeText(FILE *stream, const std::string &text) {
  /* flthost buffers both standard streams: what either holds goes out
   * first, so that a console (or one pipe behind both) shows the lines in
   * the order they were printed. */
  if (stream == stdout || stream == stderr) {
    fflush(stdout);
    fflush(stderr);
  }
  HANDLE console = consoleOf(stream);
  if (console == nullptr) {
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
    return;
  }
  fflush(stream);
  std::wstring wide = wideFromUtf8(text);
  DWORD written = 0;
  WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

void printText(FILE *stream, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  int length = vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  writeText(stream, text);
}
