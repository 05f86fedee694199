#include "unix_ownership.h"

#include <windows.h>
#include <string.h>

#include "file_names.h"
#include "linux_calls.h"

namespace {

#if defined(__i386__)

/* The layout of Linux i386's struct stat64 (the fields needed here). */
enum { stat64Bytes = 96, stat64ModeOffset = 16, stat64OwnerOffset = 24, stat64GroupOffset = 28 };

/* The file type bits of st_mode and the types read as streams. */
enum : uint32_t {
  linuxTypeMask = 0170000,
  linuxTypeFifo = 0010000,
  linuxTypeCharacterDevice = 0020000,
  linuxTypeSocket = 0140000
};

/* The Linux name of a Windows path, through Wine's own kernel32 export;
 * empty when there is none. */
std::string unixNameOf(const std::string &path) {
  typedef char *(CDECL * UnixFileName)(const wchar_t *dosName);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  UnixFileName unixFileName = kernel32 != nullptr
                                  ? reinterpret_cast<UnixFileName>(reinterpret_cast<void *>(
                                        GetProcAddress(kernel32, "wine_get_unix_file_name")))
                                  : nullptr;
  if (unixFileName == nullptr) return std::string();
  char *name = unixFileName(wideFromUtf8(path).c_str());
  if (name == nullptr) return std::string();
  std::string unixName(name);
  HeapFree(GetProcessHeap(), 0, name); /* Wine allocates it on the process heap */
  return unixName;
}

uint32_t little32(const unsigned char *bytes) {
  return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
         ((uint32_t)bytes[3] << 24);
}

#endif

} // namespace

bool readUnixOwnership(const std::string &path, UnixOwnership *ownership) {
  *ownership = UnixOwnership();
#if defined(__i386__)
  if (!onWineOverLinux()) return false;
  std::string name = unixNameOf(path);
  if (name.empty()) return false;
  unsigned char status[stat64Bytes];
  if (linuxCall(linuxStat64, (long)name.c_str(), (long)status, 0) != 0) return false;
  ownership->mode = little32(status + stat64ModeOffset) & 07777u;
  ownership->owner = little32(status + stat64OwnerOffset);
  ownership->group = little32(status + stat64GroupOffset);
  return true;
#else
  (void)path;
  return false;
#endif
}

bool applyUnixOwnership(const std::string &path, const UnixOwnership &ownership) {
#if defined(__i386__)
  if (!onWineOverLinux()) return false;
  std::string name = unixNameOf(path);
  if (name.empty()) return false;
  /* The owner first: a change of owner clears the set-id bits. Refused
   * unless the process is root; the file stays the runner's then. */
  linuxCall(linuxChown32, (long)name.c_str(), (long)ownership.owner, (long)ownership.group);
  return linuxCall(linuxChmod, (long)name.c_str(), (long)ownership.mode, 0) == 0;
#else
  (void)path;
  (void)ownership;
  return false;
#endif
}

UnixFileKind unixFileKindOf(const std::string &path) {
#if defined(__i386__)
  if (!onWineOverLinux()) return unixKindUnknown;
  std::string name = unixNameOf(path);
  if (name.empty()) return unixKindUnknown;
  unsigned char status[stat64Bytes];
  if (linuxCall(linuxStat64, (long)name.c_str(), (long)status, 0) != 0) return unixNotStream;
  uint32_t type = little32(status + stat64ModeOffset) & linuxTypeMask;
  bool stream =
      type == linuxTypeFifo || type == linuxTypeCharacterDevice || type == linuxTypeSocket;
  return stream ? unixStream : unixNotStream;
#else
  (void)path;
  return unixKindUnknown;
#endif
}
