/*
 * Turns UTF-8 paths into open input streams and into file identities that can be compared. Opening
 * goes from a check of the name's spelling to a Windows handle, then a C descriptor, then a FILE,
 * and each stage that fails releases what the one before it acquired. The identity is taken from
 * the same handle that is read, so it describes the opened file even if the path is later renamed.
 * Failures become short causes without the path.
 */
#include "input_file.h"

#include <fcntl.h>
#include <io.h>

#include "file_names.h"

bool sameFile(const FileIdentity &a, const FileIdentity &b) {
  // Size and time take part, so both identities must be taken while the file is unchanged: a write
  // in between makes them differ.
  return a.volumeSerial == b.volumeSerial && a.fileIndex == b.fileIndex && a.size == b.size &&
         a.lastWriteTime == b.lastWriteTime;
}

bool identityOfHandle(HANDLE handle, FileIdentity *identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity->volumeSerial = info.dwVolumeSerialNumber;
  // Widened before the shift, since a 32-bit value cannot be shifted by 32. High 1 and low 5 give
  // 4294967301.
  identity->fileIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity->lastWriteTime = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                            info.ftLastWriteTime.dwLowDateTime;
  return true;
}

bool identityOfPath(const std::string &path, FileIdentity *identity, DWORD *error) {
  // Backup semantics let this open folders too; sharing everything lets it coexist with writers.
  HANDLE handle = CreateFileW(wideFromUtf8(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  // The error is read before CloseHandle, which could replace it.
  bool known = identityOfHandle(handle, identity);
  *error = known ? ERROR_SUCCESS : GetLastError();
  CloseHandle(handle);
  return known;
}

bool isOneOf(const FileIdentity &identity, const std::vector<FileIdentity> &inputs) {
  for (const FileIdentity &input : inputs)
    if (sameFile(identity, input)) return true;
  return false;
}

bool isStandardStream(const std::string &path) { return path == "-"; }

namespace {

/* The cause of a failed open of an input, in the user's terms. */
std::string openFailureCause(const std::string &path, DWORD code) {
  // Folders come first because opening one as a file reports access denied, which would hide the
  // real cause. This call can change the last error, so the caller passes its code in.
  DWORD attributes = GetFileAttributesW(wideFromUtf8(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return "it is a folder, not a file";
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
    return "another program is writing to it (or holds it open)";
  if (code == ERROR_ACCESS_DENIED) return "access denied";
  /* A pattern the shell found no match for reaches flthost as it was
   * typed; a stray tab or newline usually comes from a script's quoting. */
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME) {
    if (path.find_first_of("*?\"") != std::string::npos)
      return "no such file (its name holds *, ? or \": a pattern that matched no file?)";
    if (path.find_first_of("\t\r\n") != std::string::npos)
      return "no such file (its name holds a tab or a line break)";
  }
  return fileErrorCause(code);
}

} // namespace

FILE *openInputFile(const std::string &path, FileIdentity *identity, std::string *error) {
  *identity = FileIdentity();
  if (isStandardStream(path)) {
    // Text mode would turn CR LF into LF and take Ctrl-Z for the end.
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
  }
  std::string cause;
  if (!nameReachesItself(path, &cause)) {
    *error = "cannot open it: " + cause;
    return nullptr;
  }
  // Sharing only reading makes the open fail while another program has the file open for writing.
  HANDLE handle = CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = "cannot open it: " + openFailureCause(path, GetLastError());
    return nullptr;
  }
  // Pipes and consoles stop here.
  if (GetFileType(handle) != FILE_TYPE_DISK || !identityOfHandle(handle, identity)) {
    CloseHandle(handle);
    *error = "cannot open it: not a regular file";
    return nullptr;
  }
  // On success the descriptor owns the handle, so later failures call _close alone; closing both
  // would close the handle twice.
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    *error = "cannot open it: too many open files";
    return nullptr;
  }
  FILE *file = _fdopen(descriptor, "rb");
  if (file == nullptr) {
    _close(descriptor);
    *error = "cannot open it: too many open files";
    return nullptr;
  }
  return file;
}

std::string inputProblem(const std::string &path) {
  std::string cause;
  if (!nameReachesItself(path, &cause)) return cause;
  // Same access and sharing as openInputFile, so the same conflicts show up. The answer holds only
  // for this moment.
  HANDLE handle = CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return openFailureCause(path, GetLastError());
  DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type == FILE_TYPE_DISK ? std::string() : std::string("not a regular file");
}
