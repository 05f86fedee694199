/*
 * How flthost saves a file so that a failure never costs the user one:
 *
 *  1. checkOutputPath, before anything is opened for writing: the place is
 *     neither a device nor anything else that is not a regular disk file,
 *     not a folder, not one of the inputs (by file identity), not
 *     read-only, and spelt as the file it reaches (nameReachesItself).
 *  2. beginOutput creates a temporary file beside the final name, in the
 *     same folder (so the final move is a rename on one volume); the first
 *     time in a folder it removes the temporary files of dead runs there.
 *  3. The whole file is written there, by flthost itself (openOutputStream)
 *     or by the module, to which the temporary path is handed.
 *  4. commitOutput, once the file is complete and closed, renames it over
 *     the final name in one step. Where it replaces a file, it first gives
 *     it that file's permissions and owner (unix_ownership.h) and flushes
 *     it to the disk, so a power cut leaves the old file or the new one; a
 *     new name has nothing to lose and is not flushed. abandonOutput
 *     removes it instead (on a failure or an interruption). Either way a
 *     file that had the final name is left exactly as it was until the
 *     rename replaces it whole.
 *
 * "-" is standard output: written in place, never renamed, and on a
 * failure the reader of the pipe has whatever was written before it.
 */
#ifndef OVF_HOSTLIB_OUTPUT_FILE_H
#define OVF_HOSTLIB_OUTPUT_FILE_H

#include <stdio.h>

#include <string>
#include <vector>

#include "input_file.h"

/* One output being saved. Created by beginOutput; ended by commitOutput or
 * abandonOutput, exactly one of which must be called. */
struct OutputFile {
  std::string path; /* the final name, as the user wrote it (UTF-8); "-": standard output */
  std::string temporaryPath;  /* where the bytes go until the commit (UTF-8); empty for "-" */
  bool inProgress = false;    /* begun and not yet committed or abandoned */
  bool replacedAFile = false; /* set by commitOutput: a file had the final name and the new
                                 one took its place */
};

/* Step 1. False, with one line in *error, when path must not be written:
 * "output is the input: PATH", a name it may not have (outputNameProblem),
 * a device, a folder, a file that is not a regular disk file, a missing
 * folder, a file in use by another program, a read-only file, a name that
 * reaches a file of another spelling or that Windows cannot create. */
bool checkOutputPath(const std::string &path, const std::vector<FileIdentity> &inputs,
                     std::string *error);

/* Why a name may not be given to an output (checkOutputPath and
 * ensureOutputFolder refuse it), whether or not it exists: not valid
 * UTF-8, read by Windows as another name (a drive-relative name, a
 * stream), a character that Windows forbids. Empty when there is none;
 * the text names no path. */
std::string outputNameProblem(const std::string &path);

/* True when a and b would be the same output file: the same name once made
 * absolute (letter case ignored, as Windows does) or, for files that exist,
 * the same file by identity. */
bool sameOutputPlace(const std::string &a, const std::string &b);

/* Makes sure folder exists, creating it (one level) when it does not;
 * refuses a name that reaches a folder of another spelling, or that
 * Windows cannot create. */
bool ensureOutputFolder(const std::string &folder, std::string *error);

/* Step 2: creates the temporary file for path, after removing, once per
 * folder, the temporary files that killed runs left there (their process
 * gone, no one holding them). False with one line in *error (no folder, a
 * read-only place, a full disk...). */
bool beginOutput(const std::string &path, OutputFile *output, std::string *error);

/* For flthost's own writers: the temporary file (or standard output),
 * opened as a binary FILE that the caller closes with fclose before the
 * commit. Null, with *error (no path in it), when it cannot be opened. */
FILE *openOutputStream(OutputFile *output, std::string *error);

/* Step 4: moves the finished temporary file over the final name. On a
 * failure the temporary file is removed and *error says why. */
bool commitOutput(OutputFile *output, std::string *error);

/* After a failed write, before abandonOutput frees the space: "the disk is
 * full" when the output's volume has (next to) no room left, else empty. */
std::string writeFailureCause(const OutputFile &output);

/* Removes the temporary file; the final name is not touched. */
void abandonOutput(OutputFile *output);

#endif
