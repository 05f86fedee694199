/* The file callbacks on their own: honest seeks and the choice between the
 * seekable and the stream callbacks. */
#include <gtest/gtest.h>

#include <windows.h>

#include "decoder/win32_callbacks.h"
#include "test_files.h"

namespace {

// Share mode 0 makes each handle exclusive: while it is open the file cannot be opened a second
// time. A failure comes back as INVALID_HANDLE_VALUE, not null, so the callers compare with that.
HANDLE openForReading(const std::string &path) {
  return CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(Win32Seek, ReportsAFailedMoveAndKeepsThePosition) {
  ScratchFolder folder;
  std::string path = folder.path("hundred.bin");
  ASSERT_TRUE(writeWholeFile(path, std::vector<unsigned char>(100, 7)));
  HANDLE file = openForReading(path);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  struct SeekCase {
    long long offset;
    int origin;
    int result;
    long position; /* after the call */
  };
  // The rows share one handle, so each starts where the row before ended. 10 and then 5 from there
  // give 15; 16 back from 15 would be -1, so the move fails and 15 stays; 101 back from the end at
  // 100 fails likewise and leaves 70.
  const SeekCase cases[] = {
      {10, SEEK_SET, 0, 10},    {5, SEEK_CUR, 0, 15},    {-1, SEEK_SET, -1, 15},
      {-16, SEEK_CUR, -1, 15},  {0, SEEK_END, 0, 100},   {-30, SEEK_END, 0, 70},
      {-101, SEEK_END, -1, 70}, {250, SEEK_SET, 0, 250}, /* past the end is allowed, as for any file */
      {0, SEEK_SET, 0, 0},
  };
  for (const SeekCase &seek : cases) {
    SCOPED_TRACE(std::to_string(seek.offset) + " from origin " + std::to_string(seek.origin));
    EXPECT_EQ(seek.result, win32Seek(file, seek.offset, seek.origin));
    EXPECT_EQ(seek.position, win32Tell(file));
  }
  /* The whole 64-bit offset takes effect: 4 GiB + 3 is not 3. */
  EXPECT_EQ(0, win32Seek(file, (1ll << 32) + 3, SEEK_SET));
  // A move by zero from the current place reads the position in 64 bits. A long has 32 bits on
  // Windows and cannot hold 4294967299.
  LARGE_INTEGER zero = {}, position = {};
  SetFilePointerEx(file, zero, &position, FILE_CURRENT);
  EXPECT_EQ((1ll << 32) + 3, position.QuadPart);
  EXPECT_EQ(0, win32Close(file));
}

TEST(Win32Read, CountsBytesAndReturnsZeroAtTheEnd) {
  ScratchFolder folder;
  std::string path = folder.path("ten.bin");
  ASSERT_TRUE(writeWholeFile(path, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  HANDLE file = openForReading(path);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  unsigned char into[16] = {};
  EXPECT_EQ(4u, win32Read(into, 1, 4, file));
  // Items of 2 bytes, 4 of them, ask for 8 bytes where 6 are left. fread would answer 3 whole
  // items; this must answer 6.
  EXPECT_EQ(6u, win32Read(into, 2, 4, file)) << "a count of bytes, not of items";
  EXPECT_EQ(10, into[5]);
  EXPECT_EQ(0u, win32Read(into, 1, 16, file));
  win32Close(file);
}

TEST(CallbacksForHandle, OnlyDiskFilesBelow2GiBAreSeekable) {
  ScratchFolder folder;
  std::string small = folder.path("small.bin");
  ASSERT_TRUE(writeWholeFile(small, std::vector<unsigned char>(1000, 1)));
  HANDLE file = openForReading(small);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  EXPECT_EQ(&win32Callbacks, callbacksForHandle(file));
  CloseHandle(file);

  struct SizeCase {
    long long size;
    const ov_callbacks *expected;
  };
  // The largest 32-bit signed size, the first one above it, and one whose low 32 bits are just 5:
  // a check of the low half alone would take that for a tiny file.
  const SizeCase sizes[] = {{0x7FFFFFFFll, &win32Callbacks},
                            {0x80000000ll, &win32StreamCallbacks},
                            {0x100000005ll, &win32StreamCallbacks}};
  for (const SizeCase &size : sizes) {
    SCOPED_TRACE(size.size);
    std::string path = folder.path("sparse.bin");
    HANDLE sparse = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, sparse);
    LARGE_INTEGER end;
    end.QuadPart = size.size;
    // SetEndOfFile cuts or extends the file at the current pointer, so the move has to come first.
    // No data is written.
    ASSERT_TRUE(SetFilePointerEx(sparse, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(sparse));
    EXPECT_EQ(size.expected, callbacksForHandle(sparse));
    CloseHandle(sparse);
    DeleteFileA(path.c_str());
  }

  // The process ID keeps the pipe names of test programs running at once apart.
  std::string pipeName = "\\\\.\\pipe\\ovf-callbacks-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, server);
  // The server end must exist before this open. Outbound means that the server writes, which
  // leaves reading to the client.
  HANDLE client =
      CreateFileA(pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, client);
  EXPECT_EQ(&win32StreamCallbacks, callbacksForHandle(client));
  // libvorbisfile treats a source without a seek function as a stream that cannot be seeked.
  EXPECT_EQ(nullptr, win32StreamCallbacks.seek_func);
  EXPECT_EQ(nullptr, win32StreamCallbacks.tell_func);
  CloseHandle(client);
  CloseHandle(server);
}

} // namespace
