/*
 * Writes a file's bytes on a thread of its own, so that the thread that
 * makes them (reading the module, converting the samples) never waits for
 * the disk or the pipe while there is room to work ahead.
 *
 * The bytes go in large blocks: the maker fills the current block in
 * place (blockSpace, blockFilled) and, when it is full, hands it over and
 * takes a free one; the thread writes the blocks in the order they were
 * handed over, each with one system call for the whole block (WriteFile
 * on Windows), past stdio.
 * There are writerBlockCount blocks, so the maker fills one while the
 * thread writes another and a third waits.
 *
 * A write that fails ends the writing: every later block is dropped, and
 * the maker learns it at its next blockSpace or at flushBlockWriter.
 */
#ifndef OVF_HOSTLIB_BLOCK_WRITER_H
#define OVF_HOSTLIB_BLOCK_WRITER_H

#include <stddef.h>
#include <stdio.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

/* Large enough that a 60-minute decode is a few hundred system calls, small
 * enough that a batch of jobs (one writer each) holds little memory. */
enum { writerBlockBytes = 1 << 21, writerBlockCount = 3 };

/* One file written by a thread. Made by startBlockWriter, ended by
 * stopBlockWriter (which the destructor calls on every path). The maker's
 * fields (current, currentBytes) are touched only by the maker's thread;
 * the rest only under lock. */
struct BlockWriter {
  FILE *file = nullptr;                           /* not owned; written past its stdio buffer */
  std::vector<std::vector<unsigned char>> blocks; /* writerBlockCount blocks of writerBlockBytes */
  std::vector<size_t> blockBytes;                 /* bytes filled in each block */
  int current = -1;        /* the block the maker fills; -1: none taken yet */
  size_t currentBytes = 0; /* bytes filled in the current block */

  std::mutex lock;
  std::condition_variable changed; /* a block was handed over, written or dropped; a stop */
  std::deque<int> toWrite;         /* blocks handed over, in order */
  std::vector<int> freeBlocks;     /* blocks the maker may take */
  bool writing = false;            /* the thread is writing a block it took off toWrite */
  bool failed = false;             /* a write failed: nothing more is written */
  bool stopping = false;           /* the thread ends once toWrite is empty */
  bool dropQueued = false;         /* stopping without writing what is queued */
  std::thread thread;

  ~BlockWriter();
};

/* Starts the thread on file, an open binary FILE whose buffer is flushed
 * here first; from then on the file's bytes go only through the writer
 * until it is stopped. False (nothing started) when the flush fails. */
bool startBlockWriter(BlockWriter *writer, FILE *file);

/* Where the maker may put its next bytes, and how many fit (*room, at
 * least minimumRoom, which is at most writerBlockBytes): the rest of the
 * current block, or a fresh block once the current one has no such room
 * (it is handed over first, and the call waits for a free one). Null when
 * a write has failed. */
unsigned char *blockSpace(BlockWriter *writer, size_t minimumRoom, size_t *room);

/* The maker put bytes (at most the room it was given) at blockSpace. */
void blockFilled(BlockWriter *writer, size_t bytes);

/* Hands over what the current block holds and waits until every block is
 * written. False when a write failed. */
bool flushBlockWriter(BlockWriter *writer);

/* Ends the thread and waits for it: what is queued is written unless
 * dropQueued (an output that will be abandoned). Nothing more is written
 * afterwards; a writer that never started, or has stopped, is left as it
 * is. */
void stopBlockWriter(BlockWriter *writer, bool dropQueued);

#endif
