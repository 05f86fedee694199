/*
 * The flow that probe and info share: the files named on the command line
 * taken one after another, a stream among them (standard input by any of
 * its names, a descriptor or a pipe by name) read through a temporary copy
 * made once however often it is named, and an interruption, which stops
 * the run where it comes.
 */
#ifndef FLTHOST_FILE_BY_FILE_H
#define FLTHOST_FILE_BY_FILE_H

#include <functional>
#include <string>

/* What a file-by-file command hands the loop. */
struct FileByFileCommand {
  const char *name = nullptr; /* "flthost probe" */
  const char *doneWord =
      nullptr; /* "answered": what the interruption's line says of the files done */
  /* One file: path is what to open (a stream's copy), shownName what the
   * lines say (as typed). False when the file failed or was refused. */
  std::function<bool(const std::string &path, const std::string &shownName)> each;
};

/* Runs command.each for each of argv; returns the exit status: 0 when
 * every file passed, 1 when any failed, 130 (exitInterrupted) when an
 * interruption stopped the run, after the line "NAME: interrupted: N of M
 * file(s) DONE". Removes the streams' copies on every path. */
int runFileByFile(const FileByFileCommand &command, int argc, char **argv);

#endif
