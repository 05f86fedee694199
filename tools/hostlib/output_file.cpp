#include "output_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <wctype.h>

#include <atomic>
#include <mutex>
#include <set>

#include "file_names.h"
#include "interruption.h"
#include "unix_ownership.h"

namespace {

/* A temporary file is named temporaryPrefix, process id, "-", counter,
 * temporarySuffix. */
const char temporaryPrefix[] = ".flthost-";
const char temporarySuffix[] = ".tmp";

/* Distinguishes the temporary files of one run. */
std::atomic<unsigned> temporaryCounter(0);

/* How many names beginOutput tries before it gives up. */
enum { temporaryNameAttempts = 100 };

std::string joinPath(const std::string &folder, const std::string &name) {
  if (folder.empty()) return name;
  char last = folder.back();
  if (last == '/' || last == '\\' || last == ':') return folder + name;
  char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
  return folder + separator + name;
}

/* Plain ASCII, so that only the folder can ever need a short form. */
std::string temporaryName() {
  return temporaryPrefix + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(++temporaryCounter) + temporarySuffix;
}

/* The temporary files of this process that exist now (their names, which
 * hold the process id and the counter), and the folders already cleared
 * of the temporary files of dead runs; both under liveLock. */
std::mutex liveLock;
std::set<std::string> liveTemporaryNames;
std::set<std::wstring> clearedFolders;

/* Reads "PID-N.tmp" after the prefix: true, with the process id, when name
 * has exactly the form of temporaryName. */
bool parseTemporaryName(const std::string &name, DWORD *processId) {
  const size_t prefixLength = sizeof temporaryPrefix - 1, suffixLength = sizeof temporarySuffix - 1;
  if (name.size() <= prefixLength + suffixLength ||
      name.compare(0, prefixLength, temporaryPrefix) != 0 ||
      name.compare(name.size() - suffixLength, suffixLength, temporarySuffix) != 0)
    return false;
  std::string middle = name.substr(prefixLength, name.size() - prefixLength - suffixLength);
  size_t dash = middle.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == middle.size() || dash > 9) return false;
  for (size_t i = 0; i < middle.size(); ++i)
    if (i != dash && (middle[i] < '0' || middle[i] > '9')) return false;
  DWORD id = 0;
  for (size_t i = 0; i < dash; ++i) id = id * 10 + static_cast<DWORD>(middle[i] - '0');
  *processId = id;
  return true;
}

bool processIsAlive(DWORD processId) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  if (process == nullptr)
    return GetLastError() == ERROR_ACCESS_DENIED; /* alive, not ours to open */
  bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

/* Removes from folder the temporary files of runs that ended without
 * their clean-up (killed: Wine then reuses their process ids, so such
 * files are never taken back by name). A file is another run's while the
 * process of its id lives, and is left alone; one of this process's ids
 * that it did not make itself is stale. A file that some program still
 * holds open cannot be deleted and stays. Called with liveLock held. */
void removeStaleTemporaryFiles(const std::string &folder) {
  std::wstring key = fullPath(folder);
  for (wchar_t &c : key) c = static_cast<wchar_t>(towupper(c)); /* as Windows compares names */
  if (!clearedFolders.insert(key).second) return;
  std::wstring wideFolder = wideFromUtf8(joinPath(folder, ""));
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((wideFolder + L".flthost-*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const DWORD self = GetCurrentProcessId();
  do {
    std::string name = utf8FromWide(found.cFileName);
    DWORD processId = 0;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !parseTemporaryName(name, &processId))
      continue;
    if (processId == self ? liveTemporaryNames.count(name) > 0 : processIsAlive(processId))
      continue;
    DeleteFileW((wideFolder + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::string fileNameOf(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The temporary file of output is gone (renamed or removed). */
void forgetTemporaryFile(const OutputFile &output) {
  std::lock_guard<std::mutex> hold(liveLock);
  liveTemporaryNames.erase(fileNameOf(output.temporaryPath));
}

std::string missingFolderCause(const std::string &folder);

std::string folderCause(const std::string &folder, DWORD code) {
  if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND)
    return missingFolderCause(folder);
  if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT)
    return "cannot create a file in " + folder + ": the place is read-only or not yours";
  return "cannot create a file in " + folder + ": " + fileErrorCause(code);
}

/* Why a file cannot be made in folder when Windows answers "path not
 * found": the nearest part of it that exists tells a missing folder from a
 * file in the way and from a folder that takes no new files (/proc under
 * Wine). */
std::string missingFolderCause(const std::string &folder) {
  std::string part = folder;
  for (;;) {
    DWORD attributes = GetFileAttributesW(wideFromUtf8(part).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return part + " is a file, not a folder";
      if (part == folder)
        return "cannot create a file in " + folder + ": the system takes no new files there";
      return "no such folder: " + folder;
    }
    std::string parent = folderOfPath(part);
    if (parent == part || parent == ".") return "no such folder: " + folder;
    part = parent;
  }
}

} // namespace

std::string outputNameProblem(const std::string &path) {
  if (holdsReplacementCharacter(path))
    return "the name is not valid UTF-8: the bytes that are not would each become U+FFFD, and "
           "the file would be written under another name, one that other such names share "
           "(a name that holds U+FFFD itself is refused too)";
  if (descriptorNamedBy(path) >= 0)
    return "a descriptor by name is written only as standard output, which is -";
  std::string colon = colonProblem(path);
  if (!colon.empty()) return colon;
  std::string forbidden = forbiddenCharacterIn(path);
  if (!forbidden.empty()) return "Windows forbids " + forbidden + " in a file name";
  return std::string();
}

bool checkOutputPath(const std::string &path, const std::vector<FileIdentity> &inputs,
                     std::string *error) {
  if (isStandardStream(path)) return true;
  std::string problem = outputNameProblem(path);
  if (!problem.empty()) {
    *error = path + ": " + problem;
    return false;
  }
  if (namesDevice(path)) {
    *error = path + " is a device, not a file";
    return false;
  }
  std::wstring wide = wideFromUtf8(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    std::string cause;
    if (code == ERROR_FILE_NOT_FOUND && !nameReachesItself(path, &cause)) {
      *error = path + ": " + cause; /* a name that Windows cannot reach */
      return false;
    }
    if (code == ERROR_FILE_NOT_FOUND && endsInDotOrSpace(path)) {
      *error = path + ": Windows cannot create a name that ends in a dot or a space";
      return false;
    }
    if (code == ERROR_FILE_NOT_FOUND) return true; /* a new file */
    if (code == ERROR_PATH_NOT_FOUND) {
      *error = missingFolderCause(folderOfPath(path));
      return false;
    }
    /* Wine answers so for pipes, sockets and devices of the Unix side. */
    *error = path + " is not a regular file";
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    *error = path + " is a folder";
    return false;
  }
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = path + ": " + fileErrorCause(GetLastError());
    return false;
  }
  FileIdentity identity;
  bool regular = GetFileType(handle) == FILE_TYPE_DISK && identityOfHandle(handle, &identity);
  CloseHandle(handle);
  if (!regular) {
    *error = path + " is not a regular file";
    return false;
  }
  if (isOneOf(identity, inputs)) {
    *error = "output is the input: " + path;
    return false;
  }
  std::string cause;
  if (!nameReachesItself(path, &cause)) {
    *error = path + ": " + cause;
    return false;
  }
  /* As oggenc does: a file its owner made read-only is not overwritten
   * (Wine opens it for deletion all the same). */
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    *error = path + " is read-only";
    return false;
  }
  /* Replacing a file takes the right to delete it, which a program that
   * holds it open without sharing that right denies. */
  handle = CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
      *error = path + " is in use by another program";
    else
      *error = path + " cannot be replaced: " + fileErrorCause(code);
    return false;
  }
  CloseHandle(handle);
  return true;
}

bool sameOutputPlace(const std::string &a, const std::string &b) {
  if (isStandardStream(a) || isStandardStream(b)) return isStandardStream(a) && isStandardStream(b);
  if (samePathName(a, b)) return true;
  FileIdentity first, second;
  DWORD code = 0;
  return identityOfPath(a, &first, &code) && identityOfPath(b, &second, &code) &&
         sameFile(first, second);
}

bool ensureOutputFolder(const std::string &folder, std::string *error) {
  std::string cause = outputNameProblem(folder);
  if (!cause.empty()) {
    *error = folder + ": " + cause;
    return false;
  }
  if (!nameReachesItself(folder, &cause)) {
    *error = folder + ": " + cause;
    return false;
  }
  std::wstring wide = wideFromUtf8(folder);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    *error = folder + " is a file, not a folder";
    return false;
  }
  if (endsInDotOrSpace(folder)) {
    *error = "cannot create the folder " + folder +
             ": Windows cannot create a name that ends in a dot or a space";
    return false;
  }
  if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return true; /* made by someone else meanwhile */
  if (code == ERROR_PATH_NOT_FOUND)
    *error = "cannot create the folder " + folder + ": " + missingFolderCause(folderOfPath(folder));
  else
    *error = "cannot create the folder " + folder + ": " + fileErrorCause(code);
  return false;
}

bool beginOutput(const std::string &path, OutputFile *output, std::string *error) {
  *output = OutputFile();
  output->path = path;
  if (isStandardStream(path)) return true;
  std::string folder = folderOfPath(path);
  std::lock_guard<std::mutex> hold(liveLock);
  removeStaleTemporaryFiles(folder);
  for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
    std::string name = temporaryName();
    std::string temporary = joinPath(folder, name);
    /* Counted before the file exists, so that a closing console waits for
     * its removal. */
    noteOutputStarted();
    HANDLE handle = CreateFileW(wideFromUtf8(temporary).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      liveTemporaryNames.insert(name);
      output->temporaryPath = temporary;
      output->inProgress = true;
      return true;
    }
    DWORD code = GetLastError();
    noteOutputEnded();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      *error = folderCause(folder, code);
      return false;
    }
  }
  *error = "cannot create a file in " + folder + ": every temporary name is taken";
  return false;
}

FILE *openOutputStream(OutputFile *output, std::string *error) {
  if (isStandardStream(output->path)) {
    _setmode(_fileno(stdout), _O_BINARY);
    return stdout;
  }
  HANDLE handle = CreateFileW(wideFromUtf8(output->temporaryPath).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = "cannot open it for writing: " + fileErrorCause(GetLastError());
    return nullptr;
  }
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    *error = "cannot open it for writing: too many open files";
    return nullptr;
  }
  FILE *file = _fdopen(descriptor, "wb");
  if (file == nullptr) {
    _close(descriptor);
    *error = "cannot open it for writing: too many open files";
  }
  return file;
}

namespace {

/* The temporary file's bytes on the disk before its name takes the final
 * one: after a power cut the final name holds the old file or the new one,
 * never an empty one. Needed only where an old file is replaced: a new name
 * has nothing to lose, and the flush costs a batch of decodes a third of its
 * time under Wine. */
bool flushToDisk(const std::wstring &path) {
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool flushed = FlushFileBuffers(handle) != 0;
  CloseHandle(handle);
  return flushed;
}

std::string replaceFailureCause(const std::string &path, DWORD code) {
  DWORD attributes = GetFileAttributesW(wideFromUtf8(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return path + " is a folder";
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return path + " is read-only";
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
    return path + " is in use by another program (or the place is read-only)";
  return "cannot replace " + path + ": " + fileErrorCause(code);
}

} // namespace

bool commitOutput(OutputFile *output, std::string *error) {
  if (isStandardStream(output->path)) return true; /* its writer has closed it already */
  if (!output->inProgress) {
    *error = output->path + ": nothing to save";
    return false;
  }
  std::wstring temporary = wideFromUtf8(output->temporaryPath);
  bool replacesAFile =
      GetFileAttributesW(wideFromUtf8(output->path).c_str()) != INVALID_FILE_ATTRIBUTES;
  /* The new file takes the old one's permissions and owner: a private
   * file stays private. */
  UnixOwnership ownership;
  if (replacesAFile && readUnixOwnership(output->path, &ownership))
    applyUnixOwnership(output->temporaryPath, ownership);
  if (replacesAFile && !flushToDisk(temporary)) {
    *error = "cannot write " + output->path + ": " + fileErrorCause(GetLastError());
    abandonOutput(output);
    return false;
  }
  if (!MoveFileExW(temporary.c_str(), wideFromUtf8(output->path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = replaceFailureCause(output->path, GetLastError());
    abandonOutput(output);
    return false;
  }
  output->inProgress = false;
  output->replacedAFile = replacesAFile;
  forgetTemporaryFile(*output);
  noteOutputEnded();
  return true;
}

std::string writeFailureCause(const OutputFile &output) {
  /* Less than this left counts as full: the last blocks may not take a
   * whole write. */
  const unsigned long long nearlyFullBytes = 1 << 20;
  if (isStandardStream(output.path)) return std::string();
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(wideFromUtf8(folderOfPath(output.path)).c_str(), &available, nullptr,
                           nullptr))
    return std::string();
  return available.QuadPart < nearlyFullBytes ? "the disk is full" : std::string();
}

void abandonOutput(OutputFile *output) {
  if (!output->inProgress) return;
  output->inProgress = false;
  if (!isStandardStream(output->path)) {
    DeleteFileW(wideFromUtf8(output->temporaryPath).c_str());
    forgetTemporaryFile(*output);
    noteOutputEnded();
  }
}
