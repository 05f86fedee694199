#include "input_file.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include "file_names.h"
#include "linux_calls.h"
#include "unix_ownership.h"

bool sameFile(const FileIdentity &a, const FileIdentity &b) {
  const bool sameVolume = !a.volumeKnown || !b.volumeKnown || a.volumeSerial == b.volumeSerial;
  return sameVolume && a.fileIndex == b.fileIndex && a.size == b.size &&
         a.lastWriteTime == b.lastWriteTime;
}

namespace {

/* NtQueryInformationFile's classes: times and attributes, sizes, and the
 * file's index on its volume. */
enum { fileBasicInformation = 4, fileStandardInformation = 5, fileInternalInformation = 6 };

typedef LONG(WINAPI *QueryInformationFile)(HANDLE, void *ioStatus, void *information, ULONG length,
                                           int informationClass);

/* One NtQueryInformationFile call, for the handles that Wine makes from
 * Unix descriptors (the standard streams), where GetFileInformationByHandle
 * fails: they cannot say their volume. */
bool queryFile(HANDLE handle, void *information, ULONG length, int informationClass) {
  static QueryInformationFile query =
      reinterpret_cast<QueryInformationFile>(reinterpret_cast<void *>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return false;
  struct {
    LONG_PTR status;
    ULONG_PTR information;
  } ioStatus = {0, 0};
  return query(handle, &ioStatus, information, length, informationClass) >= 0;
}

} // namespace

bool identityOfHandle(HANDLE handle, FileIdentity *identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info)) {
    identity->volumeSerial = info.dwVolumeSerialNumber;
    identity->volumeKnown = true;
    identity->fileIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity->lastWriteTime = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                              info.ftLastWriteTime.dwLowDateTime;
    return true;
  }
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  LARGE_INTEGER index;
  if (!queryFile(handle, &index, sizeof index, fileInternalInformation) ||
      !queryFile(handle, &basic, sizeof basic, fileBasicInformation) ||
      !queryFile(handle, &standard, sizeof standard, fileStandardInformation))
    return false;
  identity->volumeSerial = 0;
  identity->volumeKnown = false;
  identity->fileIndex = static_cast<uint64_t>(index.QuadPart);
  identity->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  identity->lastWriteTime = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  return true;
}

bool identityOfStandardHandle(DWORD which, FileIdentity *identity) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
    return false;
  return identityOfHandle(handle, identity);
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

int descriptorNamedBy(const std::string &path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  std::string number;
  for (const char *folder : {"/dev/fd/", "/proc/self/fd/"}) {
    size_t length = strlen(folder);
    if (path.compare(0, length, folder) == 0) number = path.substr(length);
  }
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return atoi(number.c_str());
}

bool namesStandardInput(const std::string &path) {
  return path == "-" || descriptorNamedBy(path) == 0;
}

std::string noSuchDescriptorText(int descriptor) {
  return "flthost was not given descriptor " + std::to_string(descriptor) +
         " (a /dev/fd/N name reads a descriptor that the command line opened, as a shell's "
         "<(...) or N< FILE does)";
}

namespace {

/* wine_server_fd_to_handle, which ntdll exports under Wine only: a handle
 * on a descriptor of this process. */
typedef LONG(CDECL *DescriptorToHandle)(int descriptor, unsigned access, unsigned attributes,
                                        HANDLE *handle);

/* Linux's fcntl command that reads a descriptor's flags, and its flag. */
enum { linuxGetDescriptorFlags = 1, linuxCloseOnExec = 1 };

/* Is descriptor one that the process got from the program that started
 * it? Under Wine the process holds descriptors of Wine's own too (its
 * server's socket and pipes, its current folder), which a /dev/fd/N the
 * caller never opened would reach. Wine opens every one of them
 * close-on-exec, while one handed over by the caller survived the exec
 * that started the process, so it is not. Where Linux cannot be asked
 * (not Wine over Linux), every descriptor is taken as given. */
bool descriptorFromCaller(int descriptor) {
  if (!onWineOverLinux()) return true;
  long flags = linuxCall(linuxFcntl, descriptor, linuxGetDescriptorFlags, 0);
  return flags >= 0 && (flags & linuxCloseOnExec) == 0;
}

/* A handle for reading on the process's descriptor, or
 * INVALID_HANDLE_VALUE (not under Wine, or a descriptor the caller did
 * not give). */
HANDLE handleOfDescriptor(int descriptor) {
  static DescriptorToHandle toHandle =
      reinterpret_cast<DescriptorToHandle>(reinterpret_cast<void *>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_server_fd_to_handle")));
  HANDLE handle = nullptr;
  if (toHandle == nullptr || !descriptorFromCaller(descriptor) ||
      toHandle(descriptor, GENERIC_READ | SYNCHRONIZE, 0, &handle) < 0 || handle == nullptr)
    return INVALID_HANDLE_VALUE;
  return handle;
}

} // namespace

bool identityOfNamedDescriptor(const std::string &path, FileIdentity *identity) {
  int descriptor = descriptorNamedBy(path);
  if (descriptor < 0) return false;
  HANDLE handle = handleOfDescriptor(descriptor);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool known = GetFileType(handle) == FILE_TYPE_DISK && identityOfHandle(handle, identity);
  CloseHandle(handle);
  return known;
}

bool namesInputStream(const std::string &path) {
  if (namesStandardInput(path) || descriptorNamedBy(path) >= 0) return true;
  /* Wine answers so for a Unix pipe or device, where a file or a folder
   * has attributes and a missing name another error. */
  if (GetFileAttributesW(wideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return false;
  /* Asked of Linux where it can be: the open below would let a FIFO's
   * writer start and lose what it wrote. */
  UnixFileKind kind = unixFileKindOf(path);
  if (kind != unixKindUnknown) return kind == unixStream;
  HANDLE handle =
      CreateFileW(wideFromUtf8(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

namespace {

/* The cause of a failed open of an input, in the user's terms. */
std::string openFailureCause(const std::string &path, DWORD code) {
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
    std::string forbidden = forbiddenCharacterIn(path);
    if (!forbidden.empty())
      return "Windows forbids " + forbidden +
             " in a file name, so it cannot open one that holds it";
  }
  return fileErrorCause(code);
}

} // namespace

FILE *openInputFile(const std::string &path, FileIdentity *identity, std::string *error) {
  *identity = FileIdentity();
  if (namesStandardInput(path)) {
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  const int namedDescriptor = descriptorNamedBy(path);
  if (namedDescriptor >= 0) {
    handle = handleOfDescriptor(namedDescriptor);
    if (handle == INVALID_HANDLE_VALUE) {
      *error = "cannot open it: " + noSuchDescriptorText(namedDescriptor);
      return nullptr;
    }
  } else {
    std::string cause;
    if (!nameReachesItself(path, &cause)) {
      *error = "cannot open it: " + cause;
      return nullptr;
    }
    handle = CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      *error = "cannot open it: " + openFailureCause(path, GetLastError());
      return nullptr;
    }
  }
  /* A pipe or a device by name is read as a stream, as standard input is. */
  DWORD type = GetFileType(handle);
  const bool stream = type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR || namedDescriptor >= 0;
  if (!stream && (type != FILE_TYPE_DISK || !identityOfHandle(handle, identity))) {
    CloseHandle(handle);
    *error = "cannot open it: not a regular file";
    return nullptr;
  }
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
