/*
 * Moves filled blocks from one making thread to one writing thread through two lists of block
 * numbers, toWrite and freeBlocks, under one lock and one condition variable. A block number is
 * held by the maker, one of the lists or the thread, so block contents are filled and written
 * without the lock. Starting comes first, then pairs of blockSpace and blockFilled, then a flush
 * or a stop.
 */
#include "block_writer.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <unistd.h>
#endif

namespace {

/* All of bytes at data, in as many calls as the file takes (a pipe may
 * take less than it is given). */
bool writeAll(FILE *file, const unsigned char *data, size_t bytes) {
#ifdef _WIN32
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return false;
  while (bytes > 0) {
    DWORD written = 0;
    // A write that succeeds with zero bytes counts as a failure, since the loop would otherwise
    // never end.
    if (!WriteFile(handle, data, static_cast<DWORD>(bytes), &written, nullptr) || written == 0)
      return false;
    data += written;
    bytes -= written;
  }
#else
  while (bytes > 0) {
    ssize_t written = write(fileno(file), data, bytes);
    // A signal can interrupt write before any byte went out; the same bytes are then tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    bytes -= static_cast<size_t>(written);
  }
#endif
  return true;
}

/* The thread: writes the handed-over blocks in order and gives each back,
 * until it is told to stop and nothing it should write is left. */
void writeBlocks(BlockWriter *writer) {
  std::unique_lock<std::mutex> lock(writer->lock);
  for (;;) {
    writer->changed.wait(lock, [writer] { return !writer->toWrite.empty() || writer->stopping; });
    if (writer->toWrite.empty()) return; /* stopping, and everything is written */
    int block = writer->toWrite.front();
    writer->toWrite.pop_front();
    if (!writer->failed && !writer->dropQueued) {
      // The block has already left toWrite, so this flag is what keeps flushBlockWriter waiting
      // until the write is done.
      writer->writing = true;
      lock.unlock();
      bool ok = writeAll(writer->file, writer->blocks[block].data(), writer->blockBytes[block]);
      lock.lock();
      writer->writing = false;
      if (!ok) writer->failed = true;
    }
    // Blocks that were dropped come back as well, so toWrite still drains after a failure and a
    // waiting flush ends.
    writer->blockBytes[block] = 0;
    writer->freeBlocks.push_back(block);
    writer->changed.notify_all();
  }
}

/* Hands the current block, if it holds anything, to the thread. */
void handOverCurrent(BlockWriter *writer) {
  if (writer->current < 0 || writer->currentBytes == 0) return;
  std::lock_guard<std::mutex> lock(writer->lock);
  writer->blockBytes[writer->current] = writer->currentBytes;
  writer->toWrite.push_back(writer->current);
  writer->current = -1;
  writer->currentBytes = 0;
  writer->changed.notify_all();
}

} // namespace

BlockWriter::~BlockWriter() { stopBlockWriter(this, true); }

bool startBlockWriter(BlockWriter *writer, FILE *file) {
  // Bytes still in the stdio buffer would otherwise reach the file after blocks written past it.
  if (fflush(file) != 0) return false;
  writer->file = file;
  writer->blocks.assign(writerBlockCount, std::vector<unsigned char>(writerBlockBytes));
  writer->blockBytes.assign(writerBlockCount, 0);
  writer->freeBlocks.clear();
  for (int block = 0; block < writerBlockCount; ++block) writer->freeBlocks.push_back(block);
  writer->thread = std::thread(writeBlocks, writer);
  return true;
}

unsigned char *blockSpace(BlockWriter *writer, size_t minimumRoom, size_t *room) {
  // With 2097152-byte blocks, 2097000 bytes filled leave 152: a request for 4096 hands the block
  // over, one for 100 stays in it.
  if (writer->current >= 0 && writerBlockBytes - writer->currentBytes < minimumRoom)
    handOverCurrent(writer);
  if (writer->current < 0) {
    std::unique_lock<std::mutex> lock(writer->lock);
    writer->changed.wait(lock, [writer] { return !writer->freeBlocks.empty() || writer->failed; });
    if (writer->failed) return nullptr;
    writer->current = writer->freeBlocks.back();
    writer->freeBlocks.pop_back();
    writer->currentBytes = 0;
  } else {
    std::lock_guard<std::mutex> lock(writer->lock);
    if (writer->failed) return nullptr;
  }
  *room = writerBlockBytes - writer->currentBytes;
  return writer->blocks[writer->current].data() + writer->currentBytes;
}

void blockFilled(BlockWriter *writer, size_t bytes) { writer->currentBytes += bytes; }

bool flushBlockWriter(BlockWriter *writer) {
  handOverCurrent(writer);
  std::unique_lock<std::mutex> lock(writer->lock);
  writer->changed.wait(lock, [writer] { return writer->toWrite.empty() && !writer->writing; });
  return !writer->failed;
}

void stopBlockWriter(BlockWriter *writer, bool dropQueued) {
  if (!writer->thread.joinable()) return;
  // This must come before stopping is set: the thread may end as soon as it sees an empty queue.
  if (!dropQueued) handOverCurrent(writer);
  {
    std::lock_guard<std::mutex> lock(writer->lock);
    writer->stopping = true;
    writer->dropQueued = writer->dropQueued || dropQueued;
    writer->changed.notify_all();
  }
  // The lock is released by now, because the thread needs it to finish.
  writer->thread.join();
}
