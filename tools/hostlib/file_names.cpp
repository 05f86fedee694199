/*
 * Converts names between UTF-8 and UTF-16 and checks, before a file is opened, what Windows would
 * make of a path. ansiPathForModule builds on the rest: it runs nameReachesItself, which begins
 * with colonProblem and then looks up each part on disk, and only then seeks an ANSI form. The
 * functions keep no state between calls, but several depend on the disk or the current folder, so
 * an answer holds only for the moment it was given. Refusals come back as text for the user.
 */
#include "file_names.h"

#include <string.h>
#include <wctype.h>

std::wstring wideFromUtf8(const std::string &text) {
  if (text.empty()) return std::wstring();
  // The first call only measures. Lengths are passed explicitly, so no terminating null is
  // counted: "é.wav" is 6 bytes in UTF-8 and gives 5 wide characters. Empty text returns earlier
  // because the API treats a length of 0 as an error.
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

std::string utf8FromWide(const std::wstring &text) {
  if (text.empty()) return std::string();
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], length,
                      nullptr, nullptr);
  return narrow;
}

namespace {

/* The ANSI form of text, or false when a character has no exact place in
 * the ANSI code page (no best-fit stand-ins: "e" for "é" would name another
 * file). */
bool ansiWithoutLoss(const std::wstring &text, std::string *ansi) {
  if (text.empty()) {
    ansi->clear();
    return true;
  }
  BOOL lossy = FALSE;
  // The flag makes a character without an exact match use the default character, which sets lossy;
  // so the measuring call alone can already refuse the text.
  int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
  if (length <= 0 || lossy) return false;
  ansi->assign(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                      &(*ansi)[0], length, nullptr, &lossy);
  return !lossy;
}

} // namespace

bool ansiPathForModule(const std::string &path, std::string *ansiPath, std::string *error) {
  // This comes first because the short form further down would hide that the path reached a file
  // of another spelling.
  if (!nameReachesItself(path, error)) return false;
  std::wstring wide = wideFromUtf8(path);
  /* The module opens names of at most MAX_PATH - 1 characters, as Windows
   * resolves them (a relative name within the current folder). */
  std::wstring absolute = fullPath(path);
  // MAX_PATH is 260 and counts the terminating null, so 259 characters fit and 260 do not. When
  // the absolute form is unknown, the length is not held against the path.
  const bool fits = absolute.empty() || absolute.size() < MAX_PATH;
  if (fits && ansiWithoutLoss(wide, ansiPath)) return true;
  const std::wstring &longForm = absolute.empty() ? wide : absolute;
  // The measuring call counts the terminating null and the second call does not, hence the resize.
  // A file that does not exist yet gives 0 here, and so does a second call that fails, which leads
  // to the refusals below.
  DWORD length = GetShortPathNameW(longForm.c_str(), nullptr, 0);
  std::wstring shortPath(length, L'\0');
  if (length > 0) {
    length = GetShortPathNameW(longForm.c_str(), &shortPath[0], length);
    shortPath.resize(length);
  }
  if (length > 0 && length < MAX_PATH && ansiWithoutLoss(shortPath, ansiPath)) return true;
  // Only one cause is reported: length goes first, and the code page is blamed only when the
  // length was fine.
  if (!fits) {
    *error = "path too long for the module (at most " + std::to_string(MAX_PATH - 1) +
             " characters, this one has " + std::to_string(absolute.size()) +
             ", and it has no short 8.3 form that fits)";
    return false;
  }
  *error = "the name " + path +
           " cannot be passed to the module: it does not fit the ANSI code page (" +
           std::to_string(GetACP()) + ") and has no short 8.3 form";
  return false;
}

std::string folderOfPath(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    /* "C:name" is relative to drive C's current folder. */
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  // A slash at the start is the root itself and is kept: "/a.wav" gives "/", not an empty name.
  if (slash == 0) return path.substr(0, 1);
  // "C:\a.wav" gives "C:\" with its slash, since "C:" alone would mean the current folder of that
  // drive.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

std::wstring fullPath(const std::string &path) {
  std::wstring wide = wideFromUtf8(path);
  // The size asked for includes the terminating null, the length returned by the second call does
  // not: "a.wav" within C:\x needs 11 and yields 10 characters. The file need not exist.
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return std::wstring();
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(wide.c_str(), length, &full[0], nullptr);
  full.resize(length);
  return full;
}

bool samePathName(const std::string &a, const std::string &b) {
  std::wstring fullA = fullPath(a), fullB = fullPath(b);
  // Without both absolute forms only identical spelling counts as the same place.
  if (fullA.empty() || fullB.empty()) return a == b;
  // The comparison ignores case without regard to the user's language. It looks at text alone, so
  // a short 8.3 name and its long form count as different places.
  return CompareStringOrdinal(fullA.c_str(), static_cast<int>(fullA.size()), fullB.c_str(),
                              static_cast<int>(fullB.size()), TRUE) == CSTR_EQUAL;
}

namespace {

/* The reserved names of DOS devices, which Windows finds in every folder
 * and behind any extension. */
bool isReservedDeviceName(std::string name) {
  // The name is cut at its first dot, then loses spaces and colons at its end: "nul.tar.gz"
  // becomes "nul", and "com1 .txt" becomes "com1".
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  for (char &c : name) c = static_cast<char>(towupper(static_cast<unsigned char>(c)));
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
      name == "CONOUT$")
    return true;
  // Exactly one digit from 1 to 9 may follow, so COM1 is a device while COM0 and COM10 are not.
  return name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0) &&
         name[3] >= '1' && name[3] <= '9';
}

} // namespace

bool namesDevice(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (isReservedDeviceName(name)) return true;
  std::wstring full = fullPath(path);
  return full.compare(0, 4, L"\\\\.\\") == 0;
}

std::string fileErrorCause(DWORD code) {
  switch (code) {
  case ERROR_FILE_NOT_FOUND: return "no such file";
  case ERROR_PATH_NOT_FOUND: return "no such folder";
  case ERROR_ACCESS_DENIED: return "access denied (read-only, a folder, or no permission)";
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION: return "in use by another program";
  case ERROR_WRITE_PROTECT: return "the medium is write-protected";
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL: return "the disk is full";
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME: return "not a valid file name";
  case ERROR_FILENAME_EXCED_RANGE: return "the name is too long";
  // The number is kept so that a cause without words here can still be looked up.
  default: return "Windows error " + std::to_string(code);
  }
}

namespace {

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

bool endsInDotOrSpaceWide(const std::wstring &name) {
  return !name.empty() && (name.back() == L'.' || name.back() == L' ');
}

/* The name of the entry that Windows finds for path (its last part as the
 * folder spells it), or false when there is none. */
bool spellingOnDisk(const std::wstring &path, std::wstring *name, bool *folder) {
  // The search returns the stored long name whatever spelling was asked for. The path must hold no
  // wildcards, or the first of several matches would be taken for the file; nameReachesItself sees
  // to that.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  *name = found.cFileName;
  *folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

/* Does folder (as written, "" for the current one) list an entry spelt
 * exactly name? A listing shows the names as the disk keeps them, even
 * those that no path can open. */
bool folderListsExactly(const std::wstring &folder, const std::wstring &name) {
  std::wstring pattern = folder.empty() ? std::wstring(L"*") : folder + L"*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool listed = false;
  do {
    // The comparison is exact, letter case included, unlike the lookup by path that Windows does.
    listed = name == found.cFileName;
  } while (!listed && FindNextFileW(search, &found));
  FindClose(search);
  return listed;
}

} // namespace

bool nameReachesItself(const std::string &path, std::string *error) {
  std::string colon = colonProblem(path);
  if (!colon.empty()) {
    *error = colon;
    return false;
  }
  std::wstring wide = wideFromUtf8(path);
  /* \\server\share, \\?\ and \\.\ forms are taken as they are. */
  if (wide.size() >= 2 && isSeparator(wide[0]) && isSeparator(wide[1])) return true;
  size_t start = 0;
  // Walks the path from the left, one part at a time. For "music/Take2.ogg" it looks up "music"
  // first, then "music/Take2.ogg" with "music/" as the folder.
  while (start < wide.size()) {
    size_t end = start;
    while (end < wide.size() && !isSeparator(wide[end])) ++end;
    std::wstring part = wide.substr(start, end - start);
    std::wstring folder = wide.substr(0, start);
    std::wstring prefix = wide.substr(0, end);
    start = end + 1;
    // Empty parts come from leading, doubled or trailing separators; like the dot forms, they have
    // no spelling of their own to compare.
    if (part.empty() || part == L"." || part == L"..") continue;
    if (part.find(L':') != std::wstring::npos) continue; /* a drive: C: */
    // A lookup would treat these as a pattern, so the walk ends here and the rest of the path
    // stays unchecked.
    if (part.find_first_of(L"*?<>\"") != std::wstring::npos) return true;
    std::wstring found;
    bool isFolder = false;
    if (!spellingOnDisk(prefix, &found, &isFolder)) {
      // The lookup drops the final dot or space, so an entry stored as "take1." is not found by
      // its own name; only a listing reveals it.
      if (endsInDotOrSpaceWide(part) && folderListsExactly(folder, part)) {
        *error = "Windows cannot open a name that ends in a dot or a space";
        return false;
      }
      // Nothing can exist below a part that is not there, so the remaining parts need no lookup.
      return true; /* a new name from here on */
    }
    // "take1." arrives here when "take1" exists. A short 8.3 name is refused too, because the
    // search answers with the long one.
    if (found != part) {
      *error = "the name leads to the existing " + std::string(isFolder ? "folder " : "file ") +
               utf8FromWide(folder + found) +
               ", another name (Windows ignores letter case and a dot or space that ends a name)";
      return false;
    }
  }
  return true;
}

bool endsInDotOrSpace(const std::string &path) {
  std::string trimmed = path;
  // Trailing separators are ignored, so "take1./" is judged as "take1.". One character is always
  // left, which keeps "/" from becoming empty.
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
    trimmed.pop_back();
  size_t slash = trimmed.find_last_of("/\\");
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name == "." || name == "..") return false;
  return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

namespace {

/* "Windows reads the ':' as the start of a stream of a.wav ...": the file
 * is the part of path before the colon at colon. */
std::string streamText(const std::string &path, size_t colon) {
  // Searching backwards from the colon leaves out the folders: "music/a.wav:b" has its colon at 11
  // and its slash at 5, so the file is "a.wav".
  size_t slash = path.find_last_of("/\\", colon);
  std::string file = path.substr(slash == std::string::npos ? 0 : slash + 1,
                                 colon - (slash == std::string::npos ? 0 : slash + 1));
  return "Windows reads the ':' as the start of a stream of the file " + file +
         ", not as part of a name (give a name without ':')";
}

} // namespace

std::string colonProblem(const std::string &path) {
  /* \\server\share, \\?\ and \\.\ forms are taken as they are. */
  if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') &&
      (path[1] == '/' || path[1] == '\\'))
    return std::string();
  size_t colon = path.find(':');
  if (colon == std::string::npos) return std::string();
  const char first = path[0];
  // Only a single ASCII letter before the colon makes a drive; "1:a.wav" and "ab:c" are both read
  // as streams.
  const bool driveLetter =
      colon == 1 && ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'));
  if (!driveLetter) return streamText(path, colon);
  if (path.size() > 2 && (path[2] == '/' || path[2] == '\\')) {
    /* A whole path on that drive; a later colon is a stream. */
    size_t later = path.find(':', 2);
    return later == std::string::npos ? std::string() : streamText(path, later);
  }
  std::string drive = path.substr(0, 2);
  char letter = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  std::string place = "the current folder of drive " + std::string(1, letter) + ":";
  // "c:d.wav" is explained as "d.wav in the current folder of drive C:", while a bare "c:" names
  // just that folder.
  std::string meaning = path.size() > 2 ? path.substr(2) + " in " + place : place;
  return "Windows reads " + drive + " as a drive: the name would be " + meaning +
         " (give a whole path, " + drive + "\\..., or a name without ':')";
}

std::string forbiddenCharacterIn(const std::string &path) {
  /* \\?\ and \\.\ forms are taken as they are. */
  if (path.compare(0, 4, "\\\\?\\") == 0 || path.compare(0, 4, "\\\\.\\") == 0)
    return std::string();
  // Going byte by byte is sound in UTF-8, where each byte of a longer character is 0x80 or above
  // and cannot equal one of these.
  for (char c : path) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\t') return "a tab";
    if (byte == '\n' || byte == '\r') return "a line break";
    if (byte < 0x20) return "a control character";
    // strchr would also match a null byte, but that has already been returned as a control
    // character. Slashes pass, being separators in a path.
    if (strchr("<>\"|?*", c) != nullptr) return std::string(1, c);
  }
  return std::string();
}

bool holdsReplacementCharacter(const std::string &path) {
  // These three bytes are U+FFFD in UTF-8. A name that really contains that character is reported
  // as well, as the two cases look the same here.
  return path.find("\xEF\xBF\xBD") != std::string::npos;
}
