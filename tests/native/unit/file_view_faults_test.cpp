/* A disk that fails reads from one byte on reaches every library's file
 * callbacks at that byte, whatever sizes the library asks for and wherever
 * its view starts. */
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "decoder/file/file_view.h"
#include "decoder/file/view_adapters.h"
#include "native_files.h"
#include "win32_shim_control.h"

namespace {

enum { fileBytes = 300000 };

/* Reads the view to its end through one library's callback, in requests of
 * `ask` bytes; the bytes delivered. */
enum Library { vorbisLibrary, opusLibrary, flacLibrary };

// An error and the end of the data both end the loop and look alike here. The caller tells them
// apart by the number of bytes delivered.
std::vector<unsigned char> readThrough(Library library, FileView *view, size_t ask) {
  std::vector<unsigned char> delivered;
  std::vector<unsigned char> buffer(ask);
  for (;;) {
    size_t got = 0;
    if (library == vorbisLibrary) {
      // With an element size of 1 the returned count is in bytes.
      got = vorbisCallbacksOfView(view)->read_func(buffer.data(), 1, ask, view);
    } else if (library == opusLibrary) {
      // A negative result means failure and becomes 0, since a cast to size_t would make it a huge
      // length.
      int read = opusCallbacksOfView(view)->read(view, buffer.data(), static_cast<int>(ask));
      got = read > 0 ? static_cast<size_t>(read) : 0;
    } else {
      // The length goes in as the room in the buffer and comes back as the bytes delivered. Bytes
      // that came with any status but CONTINUE would not be counted.
      got = ask;
      if (readViewForFlac(view, buffer.data(), &got) != FLAC__STREAM_DECODER_READ_STATUS_CONTINUE)
        got = 0;
    }
    if (got == 0) return delivered;
    delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
  }
}

TEST(FileViewFaults, EveryLibraryMeetsAFailingDiskAtTheSameByte) {
  NativeScratch scratch;
  const std::string path = scratch.path("bytes.bin");
  std::vector<unsigned char> bytes(fileBytes);
  // i * 7 alone repeats every 256 bytes. Adding i / 251 breaks that, so data from a wrong offset
  // shows: byte 0 is 0, byte 256 is 1793 & 0xff = 1.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  ASSERT_TRUE(nativeWriteFile(path, bytes));
  // One handle serves all the views in turn, so closing a view must leave it open.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  /* Bytes around the read-ahead's size and a library's request sizes. */
  const int64_t faults[] = {1, 2047, 2048, 65535, 65536, 65537, 100003, 299999};
  const size_t asks[] = {1, 2048, 4096, 65536, 200000};
  const int64_t starts[] = {0, 5, 70001};
  for (int64_t badFrom : faults)
    for (bool whole : {false, true}) {
      // A request that crosses the bad byte either delivers nothing or delivers the bytes before
      // it. The expected result is the same for both, so the view must still obtain those bytes
      // when the whole request fails.
      if (whole)
        shimFailWholeReadsFromOffset(badFrom);
      else
        shimFailReadsFromOffset(badFrom);
      for (int64_t start : starts) {
        // A view that starts at or after the bad byte has nothing to deliver, as with start 5 and
        // fault 1.
        if (start >= badFrom) continue;
        for (Library library : {vorbisLibrary, opusLibrary, flacLibrary})
          for (size_t ask : asks) {
            SCOPED_TRACE("reads fail from byte " + std::to_string(badFrom) +
                         (whole ? " (whole requests)" : "") + "; view from " +
                         std::to_string(start) + ", library " + std::to_string(library) +
                         ", requests of " + std::to_string(ask));
            FileView view = {};
            ASSERT_TRUE(openDiskView(&view, file, start, viewToFileEnd));
            std::vector<unsigned char> got = readThrough(library, &view, ask);
            closeView(&view);
            // For a fault at 100003 and a start of 70001 exactly 30002 bytes must arrive. The size
            // is asserted first because the comparison below runs over the length of got.
            ASSERT_EQ(static_cast<size_t>(badFrom - start), got.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + start));
          }
      }
      // The fault setting belongs to the shim, not to the view, and would otherwise reach later
      // tests. This call ends both kinds.
      shimFailReadsFromOffset(-1);
    }
  CloseHandle(file);
}

TEST(FileViewFaults, AStoppingViewStartsNoRead) {
  NativeScratch scratch;
  const std::string path = scratch.path("bytes.bin");
  ASSERT_TRUE(nativeWriteFile(path, std::vector<unsigned char>(fileBytes, 9)));
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  FileView view = {};
  ASSERT_TRUE(openDiskView(&view, file, 0, viewToFileEnd));
  std::atomic<bool> stop(false);
  // The view keeps a pointer to the flag, so the flag must live until the view is closed.
  view.stopReads = &stop;
  unsigned char into[16];
  // Shows that the view reads normally before the stop, and fills its read-ahead from offset 0.
  EXPECT_EQ(16, readView(&view, into, 16));
  stop.store(true);
  shimResetCalls();
  /* What was read ahead may still be given; nothing more is read. */
  ASSERT_TRUE(seekView(&view, viewReadAheadBytes, SEEK_SET));
  EXPECT_EQ(0, readView(&view, into, 16));
  // The count separates a read that was never started from one that was tried and gave nothing.
  EXPECT_EQ(0u, shimCallCount(shimReadFile));
  closeView(&view);
  CloseHandle(file);
}

} // namespace
