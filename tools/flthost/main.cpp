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

// The command names and exit statuses in this text repeat the commands table and the exit codes by
// hand, so a new command needs a line here as well as its entry there.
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
    "      MODE: -q/--quality Q (-2..10, default 3) | --abr KBPS [--min KBPS]\n"
    "            [--max KBPS] | --cbr KBPS | --settings WORD; -j N jobs\n"
    "  decode [--bits 16|24|32] [--read-size BYTES] IN.ogg OUT.wav\n"
    "  decode [...] -o DIR IN.ogg... decode several files into DIR; -j N jobs\n"
    "  probe FILE...                does the module understand each file?\n"
    "  info FILE...                 rate, channels, size, bitrate, description\n"
    "  settings [WORD]              show the settings dialog, print the word\n"
    "\n"
    "flthost COMMAND --help shows the options of one command. Every option with\n"
    "a value takes it as --option VALUE or --option=VALUE.\n"
    "\n"
    "IN and OUT may be - (standard input, standard output) for encode and decode,\n"
    "FILE may be - for probe and info. Output files are written under a temporary\n"
    "name and renamed when complete. Results go to standard output, errors and\n"
    "warnings to standard error; lines end in LF in pipes and files.\n"
    "\n"
    "flthost --version prints the versions of flthost, the module and its libvorbis.\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 130 interrupted (Ctrl-C).\n";

const char filterInfoHelp[] =
    "usage: flthost filter-info\n"
    "\n"
    "Prints the module's capability record: name, extension, flags, chunk size,\n"
    "home page.\n";

// The example ranges near the end repeat the 40001 to 50000 Hz rows of managedBands in
// encoder_limits.cpp; a change to those rows has to be carried over here.
const char encodeHelp[] =
    "usage: flthost encode [MODE] [-Q] IN.wav OUT.ogg\n"
    "       flthost encode [MODE] [-Q] [-j N] -o DIR IN.wav...\n"
    "\n"
    "Converts WAV files (PCM 8/16/24-bit, float 32, extensible, RF64; mono or\n"
    "stereo) to Ogg Vorbis through the module.\n"
    "\n"
    "  -q, --quality Q   VBR quality from -2 to 10 (default 3)\n"
    "  --abr KBPS        average bitrate; --min KBPS and --max KBPS bound it\n"
    "  --cbr KBPS        constant bitrate\n"
    "  --settings WORD   a settings word from the settings dialog (decimal or 0x hex)\n"
    "  -o DIR            write DIR/NAME.ogg for each input\n"
    "  -j N              N files at once (default: one per processor)\n"
    "  -Q, --quiet       print nothing but errors\n"
    "  -f, --force       write the Ogg stream to standard output even on a terminal\n"
    "\n"
    "IN.wav may be - to read a WAV stream from standard input, OUT.ogg - to write\n"
    "the Ogg stream to standard output (the report line then goes to standard\n"
    "error). /dev/stdin and the /dev/fd/N of <(...) are streams too. Each output\n"
    "file is written under a temporary name and renamed when complete. --min must\n"
    "not exceed the --abr average, --max must not be under it.\n"
    "\n"
    "ABR and CBR take the bitrates the encoder has a setup for at the file's rate\n"
    "and channel count (for example 45 to 500 kbps at 44100 Hz stereo, 32 to 240\n"
    "mono), at rates from 8000 to 50000 Hz; flthost says which before it writes.\n";

const char decodeHelp[] =
    "usage: flthost decode [OPTIONS] IN.ogg OUT.wav\n"
    "       flthost decode [OPTIONS] [-j N] -o DIR IN.ogg...\n"
    "\n"
    "Decodes Ogg Vorbis, Ogg Opus and FLAC in Ogg files through the module into\n"
    "WAV files (RF64 when the\n"
    "audio is over 4 GiB).\n"
    "\n"
    "  --bits 16|24|32   sample format: 32-bit float (default) or PCM, rounded and clipped\n"
    "  --read-size BYTES read in requests of that size (default: the module's chunk size)\n"
    "  -o DIR            write DIR/NAME.wav for each input\n"
    "  -j N              N files at once (default: one per processor)\n"
    "  -Q, --quiet       print nothing but errors\n"
    "  -f, --force       write the WAV stream to standard output even on a terminal\n"
    "\n"
    "IN.ogg may be - to read an Ogg stream from standard input (/dev/stdin and the\n"
    "/dev/fd/N of <(...) are streams too). OUT.wav may be - to write a WAV stream\n"
    "of unknown length to standard output (the report line then goes to standard\n"
    "error). Each output file is written under a temporary name and renamed when\n"
    "complete.\n";

const char probeHelp[] =
    "usage: flthost probe FILE...\n"
    "\n"
    "Asks the module whether it understands each file; says what a refused file\n"
    "is (Ogg with another codec, or not Ogg). Exit 0 only when it understands all\n"
    "(Ogg Vorbis, Ogg Opus, FLAC in Ogg).\n"
    "FILE may be - for standard input, or /dev/stdin, the /dev/fd/N of <(...) or a\n"
    "FIFO: each stream is copied once to a temporary file first (a stream with no\n"
    "Ogg page in its first MiB is refused after those bytes).\n";

const char infoHelp[] =
    "usage: flthost info FILE...\n"
    "\n"
    "Rate, channels, decoded size and duration (from the last granule position\n"
    "where the module's 32-bit size cannot say it), average bitrate of the audio\n"
    "pages (the headers, which may hold a picture, left out), the nominal bitrate\n"
    "of the header, the number of links of a chained file, and the module's\n"
    "description. FILE may be - or another stream, as for probe (copied to a\n"
    "temporary file).\n";

const char settingsHelp[] =
    "usage: flthost settings [WORD]\n"
    "\n"
    "Shows the module's settings dialog (starting from WORD, decimal or 0x hex)\n"
    "and prints the word chosen and what it means. Needs a display.\n";

// Ties a command word to its function and its help text. The help goes straight to fputs, so it
// must not be null.
struct Command {
  const char *name;
  // Takes the arguments after the command word, so argv[0] is the first real argument and not a
  // program name, and argc may be 0.
  int (*run)(const FilterModule &, int, char **);
  const char *help; /* what COMMAND --help prints */
};

// Searched from the top with an exact, case-sensitive comparison, so each name must be unique: a
// second entry with the same name would never be reached.
const Command commands[] = {
    {"filter-info", runFilterInfo, filterInfoHelp},
    {"encode", runEncode, encodeHelp},
    {"decode", runDecode, decodeHelp},
    {"probe", runProbe, probeHelp},
    {"info", runInfo, infoHelp},
    {"settings", runSettings, settingsHelp},
};

/* Pointers into arguments, for the commands' argc/argv, ending in null. */
std::vector<char *> argumentPointers(std::vector<std::string> &arguments) {
  std::vector<char *> pointers;
  // The address of the first character is valid even for an empty string, where it points at the
  // terminating null. The pointers hold only while the strings stay unchanged, so arguments must
  // not grow or be edited afterwards.
  for (std::string &argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return pointers;
}

/* Does a command's own argument list ask for its help? */
bool asksForHelp(int argc, char **argv) {
  // Looks at every argument, wherever it stands, so a help word after file names or in the place
  // of an option's value also brings up the help.
  for (int i = 0; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  return false;
}

/* The C runtime leaves both streams unbuffered on a console, and Wine's
 * console then takes a line one character at a time, each a screen update
 * of its own. Buffered, a line goes out in one write when it is flushed
 * (printText flushes both streams before it writes, the progress line
 * before it draws, and exit flushes what is left). */
void bufferStandardStreams() {
  // setvbuf has to come before any other use of the stream, which is why main calls this first.
  // The null pointer lets the C library allocate the buffer, 16384 bytes for each stream.
  setvbuf(stdout, nullptr, _IOFBF, 1 << 14);
  setvbuf(stderr, nullptr, _IOFBF, 1 << 14);
}

} // namespace

// Takes flthost's own options up to the first argument without a leading dash, which names the
// command, then loads the module, runs that command with the remaining arguments and unloads the
// module. Help, version and usage errors return earlier, before this function loads a module. The
// standard streams are set up ahead of everything else because any of these paths may print.
int main(int, char **) {
  bufferStandardStreams();
  useLineFeedsOffConsole();
  /* The C runtime's argv is in the ANSI code page, which loses names that
   * it cannot spell: the wide command line has them all. */
  std::vector<std::string> arguments = utf8Arguments();
  // Both vectors live until main returns, which the command needs because its argv points into
  // them.
  std::vector<char *> pointers = argumentPointers(arguments);
  // Counted from arguments, since pointers is one longer for its closing null.
  int argc = static_cast<int>(arguments.size());
  char **argv = pointers.data();
  // Done before the module is loaded and the command runs, because runFileByFile and the end of
  // main both ask later whether an interruption came.
  catchInterruption();
  std::string modulePath = defaultFilterModulePath();
  int next = 1;
  // For "flthost --module a.flt probe x.ogg" next goes from 1 to 3, the name is "probe", and the
  // command receives argc 5 - 3 - 1 = 1 with argv[0] "x.ogg". An empty argument also ends the
  // loop, as its first character is the null, and is then looked up as a command name.
  while (next < argc && argv[next][0] == '-') {
    if (strcmp(argv[next], "--help") == 0 || strcmp(argv[next], "-h") == 0) {
      fputs(usageText, stdout);
      return exitOk;
    }
    // Acts as soon as it is met, so a --module counts for it only when it stands before it on the
    // command line.
    if (strcmp(argv[next], "--version") == 0) return printVersions(modulePath);
    // The bound on next keeps the path from being read past the last argument. When the option is
    // repeated, the last path wins.
    if (strcmp(argv[next], "--module") == 0 && next + 1 < argc) {
      modulePath = argv[next + 1];
      next += 2;
      continue;
    }
    printText(stderr, "flthost: unknown option %s\n", argv[next]);
    return exitUsage;
  }
  // Options alone are not enough: without a command the usage goes to standard error with status
  // 2, whereas --help sends the same text to standard output with status 0.
  if (next >= argc) {
    fputs(usageText, stderr);
    return exitUsage;
  }
  const char *name = argv[next];
  for (const Command &command : commands) {
    if (strcmp(command.name, name) != 0) continue;
    // Answered before the module is loaded, so a command's help can be read even when no module
    // can be found.
    if (asksForHelp(argc - next - 1, argv + next + 1)) {
      fputs(command.help, stdout);
      return exitOk;
    }
    FilterModule module;
    std::string error;
    // Loading waits until a command has matched, so a mistyped command is reported as such and not
    // as a module failure.
    if (!loadFilterModule(modulePath, &module, &error)) {
      printText(stderr, "flthost: %s\n", error.c_str());
      return exitFailed;
    }
    int status = command.run(module, argc - next - 1, argv + next + 1);
    // Must follow the command's return, since the command calls the module's functions through
    // this object until then.
    unloadFilterModule(&module);
    /* A run that Ctrl-C (or SIGTERM through the script) cut short says so
     * in its status, whichever command it was. */
    if (status != exitOk && interruptionRequested()) status = exitInterrupted;
    // A command that finished with 0 keeps that status even if an interruption was requested
    // meanwhile; only a failing status is replaced by 130.
    return status;
  }
  // Reached only when no table entry matched, since a match returns from inside the loop.
  printText(stderr, "flthost: unknown command %s (see flthost --help)\n", name);
  return exitUsage;
}
