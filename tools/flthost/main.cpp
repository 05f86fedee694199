/*
 * flthost: a command-line stand-in for the host audio editor. It loads a
 * filter module the way the host does and drives its entry points.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands.h"
#include "console_text.h"
#include "interruption.h"
#include "version_info.h"

namespace {

const char usageText[] =
    "usage: flthost [--module PATH] COMMAND [ARGS...]\n"
    "\n"
    "Loads a filter module (default: oggvorbis.flt beside flthost) and drives it\n"
    "as the host audio editor would.\n"
    "\n"
    "commands:\n"
    "  filter-info                  print the module's capability record\n"
    "  encode [MODE] IN.wav OUT.ogg convert a WAV file to Ogg Vorbis\n"
    "  encode [MODE] -o DIR IN.wav... convert several files into DIR\n"
    "      MODE: --quality Q (-2..10, default 3) | --abr KBPS [--min KBPS]\n"
    "            [--max KBPS] | --cbr KBPS | --settings WORD; -j N jobs\n"
    "  decode [--bits 16|24|32] [--read-size BYTES] IN.ogg OUT.wav\n"
    "  decode [...] -o DIR IN.ogg... decode several files into DIR; -j N jobs\n"
    "  probe FILE...                does the module understand each file?\n"
    "  info FILE...                 rate, channels, decoded size, description\n"
    "  settings [WORD]              show the settings dialog, print the word\n"
    "\n"
    "IN may be - (standard input) for encode, OUT may be - (standard output) for\n"
    "decode. Outputs are written under a temporary name and renamed when complete.\n"
    "\n"
    "flthost --version prints the versions of flthost, the module and its libvorbis.\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 130 interrupted (Ctrl-C).\n";

struct Command {
  const char *name;
  int (*run)(const FilterModule &, int, char **);
};

const Command commands[] = {
    {"filter-info", runFilterInfo}, {"encode", runEncode}, {"decode", runDecode},
    {"probe", runProbe},            {"info", runInfo},     {"settings", runSettings},
};

/* Pointers into arguments, for the commands' argc/argv, ending in null. */
std::vector<char *> argumentPointers(std::vector<std::string> &arguments) {
  std::vector<char *> pointers;
  for (std::string &argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace

int main(int, char **) {
  /* The C runtime's argv is in the ANSI code page, which loses names that
   * it cannot spell: the wide command line has them all. */
  std::vector<std::string> arguments = utf8Arguments();
  std::vector<char *> pointers = argumentPointers(arguments);
  int argc = static_cast<int>(arguments.size());
  char **argv = pointers.data();
  catchInterruption();
  std::string modulePath = defaultFilterModulePath();
  int next = 1;
  while (next < argc && argv[next][0] == '-') {
    if (strcmp(argv[next], "--help") == 0 || strcmp(argv[next], "-h") == 0) {
      fputs(usageText, stdout);
      return exitOk;
    }
    if (strcmp(argv[next], "--version") == 0) return printVersions(modulePath);
    if (strcmp(argv[next], "--module") == 0 && next + 1 < argc) {
      modulePath = argv[next + 1];
      next += 2;
      continue;
    }
    fprintf(stderr, "flthost: unknown option %s\n", argv[next]);
    return exitUsage;
  }
  if (next >= argc) {
    fputs(usageText, stderr);
    return exitUsage;
  }
  const char *name = argv[next];
  for (const Command &command : commands) {
    if (strcmp(command.name, name) != 0) continue;
    FilterModule module;
    std::string error;
    if (!loadFilterModule(modulePath, &module, &error)) {
      printText(stderr, "flthost: %s\n", error.c_str());
      return exitFailed;
    }
    int status = command.run(module, argc - next - 1, argv + next + 1);
    unloadFilterModule(&module);
    return status;
  }
  printText(stderr, "flthost: unknown command %s (see flthost --help)\n", name);
  return exitUsage;
}
