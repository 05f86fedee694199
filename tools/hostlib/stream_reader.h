/*
 * A stream that flthost reads itself (a WAV on standard input or a pipe
 * by name), read on a thread of its own, so that a read waiting for bytes
 * that may never come gives up as soon as an interruption arrives, and
 * the command stops at once instead of when the stream next sends or
 * closes.
 */
#ifndef OVF_HOSTLIB_STREAM_READER_H
#define OVF_HOSTLIB_STREAM_READER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

/* What the reader and its thread share (stream_reader.cpp). */
struct StreamReadAhead;

/* A stream read through a thread. Made by startStreamReader, ended by
 * endStreamReader. The thread reads a handle of its own (the source may
 * be closed once the reader has ended) with Win32 calls only, never the C
 * runtime's stream, whose lock a thread left blocked in a read would hold
 * while the process's exit waits for it; it is never waited for and may
 * outlive the reader. */
struct StreamReader {
  std::shared_ptr<StreamReadAhead> shared;
  bool interrupted = false; /* a read was given up for an interruption: every later read fails */
};

/* Starts reading source (a pipe or a device, open for binary reading).
 * False with *error. */
bool startStreamReader(FILE *source, StreamReader *reader, std::string *error);

/* Reads up to count bytes into buffer; returns the bytes read, fewer only
 * at the stream's end, or -1 when reading failed or an interruption came
 * first or as the stream ended (reader->interrupted then: the stream was
 * cut, it did not end). Bytes that came before the interruption are
 * dropped: the reading is over. */
int64_t readFromStreamReader(StreamReader *reader, void *buffer, size_t count);

/* Lets go of the stream; its thread ends after the read it is in. */
void endStreamReader(StreamReader *reader);

#endif
