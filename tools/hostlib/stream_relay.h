/*
 * Standard input and output for the module, which opens files by name
 * only: a named pipe that a thread of flthost feeds from standard input
 * (the module reads a file that is not on a disk as a stream, from its
 * start to its end), or one that the module writes into and a thread
 * relays to standard output. For commands that must read a file more than
 * once (probe, info), standard input is spooled to a temporary file.
 */
#ifndef OVF_HOSTLIB_STREAM_RELAY_H
#define OVF_HOSTLIB_STREAM_RELAY_H

#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

/* One pipe between a standard stream and the module. Created by
 * startInputRelay or startOutputRelay, ended by endRelay, which must be
 * called once the module has closed its handle (or never opened it). */
struct StreamRelay {
  std::string name;                  /* \\.\pipe\... in ASCII: what the module opens */
  HANDLE pipe = INVALID_HANDLE_VALUE; /* the server end, owned by the relay */
  FILE *stream = nullptr;            /* stdin or stdout, not owned */
  bool toModule = false;             /* true: standard input to the module */
  std::atomic<bool> connected{false}; /* the module opened the pipe */
  std::atomic<bool> failed{false};    /* a read or write on the standard stream failed */
  std::atomic<bool> cutOff{false};    /* output relay: what the module writes from now on is
                                         dropped (cutOffRelay) */
  int64_t bytes = 0;                 /* bytes relayed, read after endRelay */
  std::thread worker;
};

/* A pipe whose reader (the module) gets the bytes of source, in binary. */
bool startInputRelay(FILE *source, StreamRelay *relay, std::string *error);

/* A pipe whose writer (the module) sends its bytes to sink, in binary. */
bool startOutputRelay(FILE *sink, StreamRelay *relay, std::string *error);

/* For an output relay whose stream will not be finished: nothing more
 * reaches the sink, so the module's closing writes (an Ogg stream's last
 * page, which marks its end) do not make a stream stopped part way look
 * complete. The stream ends where it was cut. */
void cutOffRelay(StreamRelay *relay);

/* Waits for the thread and closes the pipe. For an output relay, true when
 * every byte the module wrote reached the sink. */
bool endRelay(StreamRelay *relay);

/* Copies source into a new temporary file and gives its path (UTF-8);
 * the caller removes it with DeleteFileW. The copy holds the whole stream,
 * but for a stream with no Ogg capture pattern in its first 64 KiB, where
 * the module's probe looks: that stream is refused whatever follows, and
 * the copy stops after those bytes. An interruption stops the copy at once
 * (even while the stream sends nothing) and removes it. False with
 * *error. */
bool spoolToTemporaryFile(FILE *source, std::string *path, std::string *error);

/* Standard input copied once to a temporary file, for commands that name
 * it more than once or read it more than once. Owned by the command;
 * removeStandardInputCopy removes the file. */
struct StandardInputCopy {
  std::string path;   /* the temporary file (UTF-8); empty until copied */
  bool failed = false; /* the copy was tried and failed (said once) */
};

/* *path becomes the copy's path, copying standard input on the first call.
 * False after printing "COMMAND: standard input: why" when it cannot be. */
bool pathOfStandardInput(StandardInputCopy *copy, const char *command, std::string *path);

void removeStandardInputCopy(StandardInputCopy *copy);

#endif
