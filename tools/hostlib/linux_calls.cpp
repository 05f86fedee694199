#include "linux_calls.h"

#include <windows.h>
#include <string.h>

namespace {

#if defined(__i386__)

/* Asks Wine which system it runs on; false outside Wine. */
bool hostIsLinux() {
  typedef void(CDECL * HostVersion)(const char **sysname, const char **release);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  HostVersion hostVersion = ntdll != nullptr
                                ? reinterpret_cast<HostVersion>(reinterpret_cast<void *>(
                                      GetProcAddress(ntdll, "wine_get_host_version")))
                                : nullptr;
  const char *sysname = nullptr, *release = nullptr;
  if (hostVersion != nullptr) hostVersion(&sysname, &release);
  return sysname != nullptr && strcmp(sysname, "Linux") == 0;
}

#else

/* What linuxCall answers where it cannot be made: ENOSYS. */
const long noSuchCall = -38;

#endif

} // namespace

bool onWineOverLinux() {
#if defined(__i386__)
  /* The jobs of a batch may ask at the same time; a local static is made
   * once whichever thread comes first. */
  static const bool answer = hostIsLinux();
  return answer;
#else
  return false;
#endif
}

long linuxCall(LinuxCallNumber number, long first, long second, long third) {
#if defined(__i386__)
  long result;
  __asm__ volatile("int $0x80"
                   : "=a"(result)
                   : "0"(static_cast<long>(number)), "b"(first), "c"(second), "d"(third)
                   : "memory");
  return result;
#else
  (void)number;
  (void)first;
  (void)second;
  (void)third;
  return noSuchCall;
#endif
}
