/*
 * Inputs as flthost opens them: by wide name, shared only with readers (no
 * one may write to a file while it is read), and known by identity (the
 * volume and the file's index on it), which is what tells that an output
 * would be one of the inputs, whatever names or links lead to them.
 */
#ifndef OVF_HOSTLIB_INPUT_FILE_H
#define OVF_HOSTLIB_INPUT_FILE_H

#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

/* Which file a handle is open on. Two handles on the same file agree in
 * every field at the same moment; size and time only tell apart volumes
 * that report the same serial number (Wine gives 0 to some mounts). */
struct FileIdentity {
  uint32_t volumeSerial = 0;
  bool volumeKnown = true; /* false for a handle Wine made from a Unix descriptor (the standard
                              streams), which cannot say its volume: compared without it */
  uint64_t fileIndex = 0;
  uint64_t size = 0;
  uint64_t lastWriteTime = 0;
};

bool sameFile(const FileIdentity &a, const FileIdentity &b);

/* The identity of the file an open handle refers to. */
bool identityOfHandle(HANDLE handle, FileIdentity *identity);

/* The identity of the file that standard input (STD_INPUT_HANDLE) or
 * standard output is redirected from or to; false when it is not a file
 * on a disk (a pipe, a terminal, nothing). */
bool identityOfStandardHandle(DWORD which, FileIdentity *identity);

/* The identity of the file at path, which is opened for a moment without
 * access to its data (so it takes nothing from anyone). False, with *error
 * from GetLastError, when it does not exist or cannot be reached. */
bool identityOfPath(const std::string &path, FileIdentity *identity, DWORD *error);

/* True when identity is one of inputs. */
bool isOneOf(const FileIdentity &identity, const std::vector<FileIdentity> &inputs);

/* The name flthost uses for standard input and standard output. */
bool isStandardStream(const std::string &path);

/* The descriptor that a Linux name of one of the process's own (/dev/fd/N,
 * /proc/self/fd/N, /dev/stdin, /dev/stdout, /dev/stderr) stands for, or
 * -1 for any other name. Wine's server opens a file by name in its own
 * process, where such a name reaches another file than the user's: these
 * names are never opened as names. */
int descriptorNamedBy(const std::string &path);

/* Why a descriptor named as an input is not read: the process did not
 * get it from the program that started it (no such descriptor, or one of
 * Wine's own). Every command says this. */
std::string noSuchDescriptorText(int descriptor);

/* True for "-" and for the Linux names of standard input (/dev/stdin,
 * /dev/fd/0, /proc/self/fd/0). */
bool namesStandardInput(const std::string &path);

/* True when path is an input read front to back as a stream, as "-" is:
 * standard input by any of its names, another descriptor by name (the
 * /dev/fd/N of a shell's <(...), read through Wine from the process's
 * own descriptor), or a name that reaches a pipe or a device (a FIFO). */
bool namesInputStream(const std::string &path);

/* The identity of the file that a descriptor named as an input reads
 * (descriptorNamedBy), when it is a file on a disk. */
bool identityOfNamedDescriptor(const std::string &path, FileIdentity *identity);

/* Opens path for reading as a binary FILE (owned by the caller; fclose
 * closes the handle too), shared with readers only, and fills *identity.
 * Standard input by any of its names is stdin (binary, no identity); a
 * pipe or a device by name is opened as a stream (no identity). A name
 * that reaches another file than the one it spells is refused
 * (nameReachesItself). On failure returns null and fills *error with the
 * cause (no path in it). */
FILE *openInputFile(const std::string &path, FileIdentity *identity, std::string *error);

/* Why path cannot be read, in a few words, or empty when it can (checked by
 * its spelling and by opening it for a moment as a reader). */
std::string inputProblem(const std::string &path);

#endif
