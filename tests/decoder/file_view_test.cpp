/* The file view on its own: windows of a file, seeks from each origin,
 * reads that stop at a window's end, offsets past 4 GiB, and which of
 * each library's callbacks a view gets. */
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "decoder/file/file_view.h"
#include "decoder/file/view_adapters.h"
#include "test_files.h"

namespace {

// A share mode of 0 means that no second handle to the file can be opened, and the file cannot be
// deleted, until this one is closed. A failed open gives INVALID_HANDLE_VALUE rather than null,
// which is why callers compare with that.
HANDLE openForReading(const std::string &path) {
  return CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

/* A file of 100 bytes, byte i holding i. */
std::string writeCountingFile(ScratchFolder *folder) {
  std::vector<unsigned char> bytes(100);
  // A hundred values fit in a byte without repeating, so a byte read back names the file offset it
  // came from.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  std::string path = folder->path("hundred.bin");
  EXPECT_TRUE(writeWholeFile(path, bytes));
  return path;
}

/* A sparse file of `size` bytes with `marker` at offset `at`. */
bool writeSparseFile(const std::string &path, int64_t size, int64_t at, unsigned char marker) {
  // CREATE_ALWAYS empties a file left under the same name, so a path can be used again for another
  // size.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER where;
  where.QuadPart = size;
  // SetEndOfFile cuts or extends the file at the handle's pointer, so the move to `size` has to
  // come first. The pointer then goes back for the marker; `at` must lie below `size`, or the
  // write would lengthen the file.
  bool made = SetFilePointerEx(file, where, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  where.QuadPart = at;
  DWORD written = 0;
  made = made && SetFilePointerEx(file, where, nullptr, FILE_BEGIN) &&
         WriteFile(file, &marker, 1, &written, nullptr) && written == 1;
  CloseHandle(file);
  return made;
}

// Each table runs in order on one view, and a row starts at the position the row before it left. A
// row cannot be moved or dropped alone: {5, SEEK_CUR} lands on 15 only because the row before it
// ends on 10.
TEST(FileView, SeeksFromEachOriginWithinItsWindowAndKeepsThePositionOnARefusedMove) {
  ScratchFolder folder;
  HANDLE file = openForReading(writeCountingFile(&folder));
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  struct SeekCase {
    int64_t offset;
    int origin;
    bool moved;
    int64_t position; /* after the call, from the view's start */
  };
  /* Bytes [10, 60): a window of 50. */
  const SeekCase inWindow[] = {
      {10, SEEK_SET, true, 10},   {5, SEEK_CUR, true, 15},   {-1, SEEK_SET, false, 15},
      {-16, SEEK_CUR, false, 15}, {0, SEEK_END, true, 50},   {-30, SEEK_END, true, 20},
      {1, SEEK_END, false, 20},   {51, SEEK_SET, false, 20}, {-51, SEEK_END, false, 20},
      {0, 3, false, 20},          {0, SEEK_SET, true, 0},
  };
  /* The whole file: past its end is allowed, as for any file. */
  const SeekCase inWholeFile[] = {
      {-30, SEEK_END, true, 70},
      {-101, SEEK_END, false, 70},
      {250, SEEK_SET, true, 250},
      {-250, SEEK_CUR, true, 0},
  };
  struct ViewCase {
    int64_t start, end;
    const SeekCase *seeks;
    size_t count;
  };
  const ViewCase views[] = {
      {10, 60, inWindow, sizeof inWindow / sizeof inWindow[0]},
      {0, viewToFileEnd, inWholeFile, sizeof inWholeFile / sizeof inWholeFile[0]}};
  for (const ViewCase &each : views) {
    FileView view = {};
    ASSERT_TRUE(openDiskView(&view, file, each.start, each.end));
    for (size_t i = 0; i < each.count; ++i) {
      const SeekCase &seek = each.seeks[i];
      SCOPED_TRACE("view from " + std::to_string(each.start) + ": " + std::to_string(seek.offset) +
                   " from origin " + std::to_string(seek.origin));
      EXPECT_EQ(seek.moved, seekView(&view, seek.offset, seek.origin));
      EXPECT_EQ(seek.position, tellView(&view));
      unsigned char byte = 0;
      // Turns the view's position into a file offset. In the window, position 50 is offset 60, its
      // end, so the read must give 0 bytes; in the whole file, position 250 is past the 100 bytes
      // and gives 0 as well.
      int64_t at = each.start + seek.position;
      bool inside = each.end == viewToFileEnd ? at < 100 : at < each.end;
      ASSERT_EQ(inside ? 1 : 0, readView(&view, &byte, 1));
      if (inside) {
        EXPECT_EQ(at, byte) << "a read after the seek starts where it landed";
      }
      // The one-byte read moved the view on. Without this step back, the {5, SEEK_CUR} row would
      // start from 11 and land on 16.
      ASSERT_TRUE(seekView(&view, seek.position, SEEK_SET));
    }
    closeView(&view);
  }
  CloseHandle(file);
}

// Each view has to keep a position of its own, since both share one handle with a single system
// file pointer. The reads are interleaved, and the pointer is moved in between, to show that
// neither disturbs a view.
TEST(FileView, ReadsStopAtTheWindowsEndAndTheFilesWhereverTheHandlesPointerIs) {
  ScratchFolder folder;
  HANDLE file = openForReading(writeCountingFile(&folder));
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  FileView window = {}, whole = {};
  ASSERT_TRUE(openDiskView(&window, file, 40, 60));
  ASSERT_TRUE(openDiskView(&whole, file, 0, viewToFileEnd));
  unsigned char into[64] = {};
  /* Two views of one handle, read in turn, each at its own position. */
  EXPECT_EQ(16, readView(&window, into, 16));
  EXPECT_EQ(40, into[0]);
  EXPECT_EQ(8, readView(&whole, into, 8));
  EXPECT_EQ(0, into[0]);
  /* Nothing reads by the handle's own pointer. */
  LARGE_INTEGER elsewhere;
  elsewhere.QuadPart = 77;
  ASSERT_TRUE(SetFilePointerEx(file, elsewhere, nullptr, FILE_BEGIN));
  // The first read took bytes 40 to 55, so 4 of the 16 asked for remain, 56 to 59. A short count,
  // not an error, marks the end, and the next read gives 0 and leaves the position at 20.
  EXPECT_EQ(4, readView(&window, into, 16)) << "the window ends at byte 60";
  EXPECT_EQ(56, into[0]);
  EXPECT_EQ(0, readView(&window, into, 16));
  EXPECT_EQ(20, tellView(&window));
  ASSERT_TRUE(seekView(&whole, 90, SEEK_SET));
  EXPECT_EQ(10, readView(&whole, into, 64));
  EXPECT_EQ(99, into[9]);
  EXPECT_EQ(0, readView(&whole, into, 64));
  EXPECT_EQ(20, viewLength(&window));
  // The view was opened with viewToFileEnd instead of a number, so its length has to come from the
  // file itself.
  EXPECT_EQ(100, viewLength(&whole));
  closeView(&window);
  closeView(&whole);
  CloseHandle(file);
}

// The file is 2^32 + 5 bytes long and the view covers its last 5, with the marker at view position
// 3. An offset cut to 32 bits would read at byte 3 of the file, far from the marker.
TEST(FileView, OffsetsPast4GiBAreTheWholeOffset) {
  ScratchFolder folder;
  std::string path = folder.path("sparse.bin");
  const int64_t markerAt = (INT64_C(1) << 32) + 3;
  ASSERT_TRUE(writeSparseFile(path, markerAt + 2, markerAt, 0xA5));
  HANDLE file = openForReading(path);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  FileView view = {};
  ASSERT_TRUE(openDiskView(&view, file, INT64_C(1) << 32, viewToFileEnd));
  unsigned char into[8] = {};
  ASSERT_TRUE(seekView(&view, 3, SEEK_SET));
  // Eight bytes are asked for, but only the marker and the byte after it are left.
  EXPECT_EQ(2, readView(&view, into, 8));
  EXPECT_EQ(0xA5, into[0]) << "4 GiB + 3 is not 3";
  ASSERT_TRUE(seekView(&view, -2, SEEK_END));
  EXPECT_EQ(3, tellView(&view));
  closeView(&view);
  CloseHandle(file);
  DeleteFileA(path.c_str());
}

// The tell callback of libvorbisfile returns a long, which has 32 bits on Windows, so 0x7FFFFFFF
// is the last length that still seeks. What counts is the window's length: the last row's file is
// over 4 GiB, but its window has 5 bytes and seeks. The tell callback of opusfile returns 64 bits
// and needs no such limit.
TEST(ViewAdapters, OnlyDiskViewsWithinTheTellLimitSeekForVorbisAndEveryDiskViewForOpus) {
  ScratchFolder folder;
  struct SizeCase {
    int64_t fileSize;
    int64_t start; /* of a window to the file's end */
    bool vorbisSeeks;
  };
  const SizeCase sizes[] = {{1000, 0, true},
                            {0x7FFFFFFF, 0, true},
                            {0x80000000LL, 0, false},
                            {0x100000005LL, 0, false},
                            {0x100000005LL, 0x100000000LL, true}};
  for (const SizeCase &size : sizes) {
    SCOPED_TRACE(std::to_string(size.fileSize) + " from " + std::to_string(size.start));
    std::string path = folder.path("sparse.bin");
    ASSERT_TRUE(writeSparseFile(path, size.fileSize, 0, 0));
    HANDLE file = openForReading(path);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    FileView view = {};
    ASSERT_TRUE(openDiskView(&view, file, size.start, viewToFileEnd));
    const ov_callbacks *vorbis = vorbisCallbacksOfView(&view);
    // libvorbisfile takes a source without a seek callback as a stream to be read once from start
    // to end.
    EXPECT_EQ(size.vorbisSeeks, vorbis->seek_func != nullptr);
    EXPECT_EQ(size.vorbisSeeks, vorbis->tell_func != nullptr);
    EXPECT_NE(nullptr, opusCallbacksOfView(&view)->seek);
    closeView(&view);
    // The handle must be closed before the delete, as it shares the file with nobody, and the next
    // row creates the same path again.
    CloseHandle(file);
    DeleteFileA(path.c_str());
  }
  /* A pipe's view (no page stream is read here) is a stream for both. */
  FileView pipe = {};
  openPipeView(&pipe, nullptr, reinterpret_cast<PageStream *>(&pipe));
  EXPECT_EQ(nullptr, vorbisCallbacksOfView(&pipe)->seek_func);
  EXPECT_EQ(nullptr, opusCallbacksOfView(&pipe)->seek);
  EXPECT_FALSE(viewSeeks(&pipe));
  // A pipe has no length to know in advance, and -1 says so; 0 would mean an empty view.
  EXPECT_EQ(-1, viewLength(&pipe));
}

} // namespace
