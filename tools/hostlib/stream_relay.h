/*
 * Standard input and output for the module, which opens files by name
 * only: a named pipe that a thread of flthost feeds from standard input
 * (the module reads a file that is not on a disk as a stream, from its
 * start to its end), or one that the module writes into and a thread
 * relays to standard output. For commands that must read a file more than
 * once (probe, info), a stream is spooled to a temporary file.
 */
#ifndef OVF_HOSTLIB_STREAM_RELAY_H
#define OVF_HOSTLIB_STREAM_RELAY_H

#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/* What the thread that feeds the module from a stream holds (stream_relay.cpp). */
struct InputFeed;

/* One pipe between a standard stream and the module. Created by
 * startInputRelay or startOutputRelay, ended by endRelay, which must be
 * called once the module has closed its handle (or never opened it). */
struct StreamRelay {
  std::string name;                   /* \\.\pipe\... in ASCII: what the module opens */
  HANDLE pipe = INVALID_HANDLE_VALUE; /* output relay: the server end, owned by the relay */
  FILE *stream = nullptr;             /* output relay: stdout, not owned */
  bool toModule = false;              /* true: a stream to the module (an input relay) */
  std::atomic<bool> connected{false}; /* output relay: the module opened the pipe */
  std::atomic<bool> failed{false};    /* output relay: a write on standard output failed */
  std::atomic<bool> cutOff{false};    /* output relay: what the module writes from now on is
                                         dropped (cutOffRelay) */
  std::atomic<bool> ending{false};    /* endRelay has begun: the worker stops */
  int64_t bytes = 0;                  /* output relay: bytes relayed, read after endRelay */
  /* Input relay: the feed, shared with the thread that copies the stream
   * into the pipe, which is never waited for (a stream may send nothing
   * for ever) and may outlive the relay. */
  std::shared_ptr<InputFeed> feed;
  /* Output relay: the thread that relays the pipe to the sink. Input
   * relay: the one that watches for an interruption and then breaks the
   * pipe, so that a module waiting for the stream is answered at once. */
  std::thread worker;
};

/* A pipe whose reader (the module) gets the bytes of source, in binary,
 * read through a handle of the relay's own (source may be closed once the
 * relay has ended). On an interruption the pipe breaks at once, whether
 * or not the stream sends anything: the module's read fails. */
bool startInputRelay(FILE *source, StreamRelay *relay, std::string *error);

/* A pipe whose writer (the module) sends its bytes to sink, in binary. */
bool startOutputRelay(FILE *sink, StreamRelay *relay, std::string *error);

/* For an output relay whose stream will not be finished: nothing more
 * reaches the sink, so the module's closing writes (an Ogg stream's last
 * page, which marks its end) do not make a stream stopped part way look
 * complete. The stream ends where it was cut. */
void cutOffRelay(StreamRelay *relay);

/* Output relay: waits for the thread and closes the pipe; true when every
 * byte the module wrote reached the sink. Input relay: stops watching and
 * leaves the feed (the pipe breaks if the stream is not used up); true
 * unless reading the stream failed before the module saw its end. */
bool endRelay(StreamRelay *relay);

/* Copies source into a new temporary file and gives its path (UTF-8);
 * the caller removes it with DeleteFileW. The copy holds the whole stream,
 * but for a stream with no Ogg capture pattern in its first MiB, where
 * the module's probe looks: that stream is refused whatever follows, and
 * the copy stops after those bytes. An interruption stops the copy at once
 * (even while the stream sends nothing) and removes it. False with
 * *error. */
bool spoolToTemporaryFile(FILE *source, std::string *path, std::string *error);

/* The streams that a command names as inputs (standard input by any of
 * its names, another descriptor by name, a pipe by name: namesInputStream),
 * each copied once to a temporary file however often it is named, for
 * commands that read a file more than once (probe, info). Owned by the
 * command; removeStreamCopies removes the files. */
struct StreamCopies {
  struct Copy {
    std::string stream; /* which stream: "-" for standard input by any name, else the name */
    std::string path;   /* the temporary file (UTF-8); empty when the copy failed */
  };
  std::vector<Copy> copies; /* one per stream tried, failed ones too (said once) */
};

/* How pathOfStreamCopy went. */
enum StreamCopyOutcome {
  streamCopied,         /* *path is the copy's */
  streamCopyFailed,     /* the stream cannot be read or copied (said) */
  streamCopyInterrupted /* an interruption stopped the copy (said): the run stops */
};

/* *path becomes the path of the copy of the stream that name reaches,
 * copying it on the first call for that stream. Otherwise prints
 * "COMMAND: NAME: why" ("standard input" for its names) the first time. */
StreamCopyOutcome pathOfStreamCopy(StreamCopies *copies, const char *command,
                                   const std::string &name, std::string *path);

void removeStreamCopies(StreamCopies *copies);

#endif
