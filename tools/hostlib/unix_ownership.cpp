#include "unix_ownership.h"

#include <windows.h>
#include <string.h>

#include "file_names.h"

namespace {

#if defined(__i386__)

/* Linux i386 system call numbers, and the layout of its struct stat64
 * (the fields needed here). */
enum {
  linuxChmod = 15,
  linuxStat64 = 195,
  linuxChown32 = 212,
  stat64Bytes = 96,
  stat64ModeOffset = 16,
  stat64OwnerOffset = 24,
  stat64GroupOffset = 28
};

/* A Linux system call of up to three arguments, made directly: a Wine
 * process is a Linux process. Returns the result (negative errno on
 * failure). */
long linuxCall(long number, long first, long second, long third) {
  long result;
  __asm__ volatile("int $0x80"
                   : "=a"(result)
                   : "0"(number), "b"(first), "c"(second), "d"(third)
                   : "memory");
  return result;
}

/* Asks Wine which system it runs on; false outside Wine. */
bool hostIsLinux() {
  typedef void(CDECL * HostVersion)(const char **sysname, const char **release);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  HostVersion hostVersion =
      ntdll != nullptr ? reinterpret_cast<HostVersion>(
                             reinterpret_cast<void *>(GetProcAddress(ntdll, "wine_get_host_version")))
                       : nullptr;
  const char *sysname = nullptr, *release = nullptr;
  if (hostVersion != nullptr) hostVersion(&sysname, &release);
  return sysname != nullptr && strcmp(sysname, "Linux") == 0;
}

/* True under Wine on a Linux host, where the calls above exist. Asked once;
 * the jobs of a batch may ask at the same time, and a local static is made
 * once whichever thread comes first. */
bool onWineOverLinux() {
  static const bool answer = hostIsLinux();
  return answer;
}

/* The Linux name of a Windows path, through Wine's own kernel32 export;
 * empty when there is none. */
std::string unixNameOf(const std::string &path) {
  typedef char *(CDECL * UnixFileName)(const wchar_t *dosName);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  UnixFileName unixFileName =
      kernel32 != nullptr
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
