#include "file_by_file.h"

#include <stdio.h>

#include "commands.h"
#include "console_text.h"
#include "input_file.h"
#include "interruption.h"
#include "stream_relay.h"

namespace {

/* The streams' copies, removed when the run ends, however it ends. */
struct StreamCopiesGuard {
  StreamCopies copies;
  StreamCopiesGuard() = default;
  StreamCopiesGuard(const StreamCopiesGuard &) = delete;
  StreamCopiesGuard &operator=(const StreamCopiesGuard &) = delete;
  ~StreamCopiesGuard() { removeStreamCopies(&copies); }
};

} // namespace

int runFileByFile(const FileByFileCommand &command, int argc, char **argv) {
  /* The module and flthost's own survey each read a file from its start,
   * which a stream cannot give twice: it is read through a copy. */
  StreamCopiesGuard streams;
  int failed = 0, done = 0;
  for (int i = 0; i < argc; ++i) {
    bool interrupted = interruptionRequested();
    std::string path = argv[i];
    if (!interrupted && namesInputStream(path)) {
      StreamCopyOutcome outcome = pathOfStreamCopy(&streams.copies, command.name, argv[i], &path);
      interrupted = outcome == streamCopyInterrupted;
      if (outcome == streamCopyFailed) {
        ++failed;
        ++done;
        continue;
      }
    }
    if (interrupted) {
      printText(stderr, "%s: interrupted: %d of %d file(s) %s\n", command.name, done, argc,
                command.doneWord);
      return exitInterrupted;
    }
    if (!command.each(path, argv[i])) ++failed;
    ++done;
  }
  return failed == 0 ? exitOk : exitFailed;
}
