/*
 * Loads a filter DLL at run time and hands its entry points to the caller as typed function
 * pointers. loadFilterModule resolves the exports one after another into a FilterModule, and a
 * failure leaves that struct empty and a one-line cause in *error. When Windows refuses the file,
 * its first bytes are examined so that the message can say what it really is. A loaded module
 * holds a library reference until unloadFilterModule gives it back, and its pointers must not be
 * called after that.
 */
#include "filter_module.h"

#include <stdint.h>
#include <string.h>

#include "file_names.h"

namespace {

// Function is deduced from slot, so each address takes the pointer type of the field it is stored
// in. GetProcAddress checks the name alone: a wrong signature would go unnoticed here.
template <typename Function>
bool resolve(HMODULE library, const char *name, Function *slot, std::string *error) {
  FARPROC address = GetProcAddress(library, name);
  if (address == nullptr) {
    *error = std::string("the module does not export ") + name;
    return false;
  }
  *slot = reinterpret_cast<Function>(reinterpret_cast<void *>(address));
  return true;
}

/* What the file at path is, when it is not a 32-bit Windows DLL, from its
 * first bytes; empty when it looks like one (or cannot be read). Wine
 * answers "a library it needs is missing" for a Linux program as for a
 * DLL whose dependency is absent. */
std::string whyNotAWindowsDll(const std::string &path) {
  HANDLE file = CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  unsigned char head[4096];
  DWORD got = 0;
  bool read = ReadFile(file, head, sizeof head, &got, nullptr) != 0;
  CloseHandle(file);
  if (!read) return std::string();
  if (got >= 4 && memcmp(head,
                         "\x7F"
                         "ELF",
                         4) == 0)
    return "a Linux (ELF) program or library, not a 32-bit Windows DLL";
  if (got < 64 || head[0] != 'M' || head[1] != 'Z') return "not a 32-bit Windows DLL";
  /* The PE header's place, and its machine: 0x14C is a 32-bit x86 image. */
  uint32_t peOffset =
      head[60] | (head[61] << 8) | (head[62] << 16) | (static_cast<uint32_t>(head[63]) << 24);
  // At least 64 bytes were read, so got - 6 cannot wrap below zero. The six bytes needed,
  // signature and machine, must lie within the buffer: with 4096 bytes read, the highest offset
  // accepted is 4090.
  if (peOffset > got - 6 || memcmp(head + peOffset, "PE\0\0", 4) != 0)
    return "not a 32-bit Windows DLL";
  const uint32_t i386Machine = 0x14C;
  // Stored low byte first: 4C 01 gives 0x14C.
  uint32_t machine = head[peOffset + 4] | (head[peOffset + 5] << 8);
  if (machine != i386Machine)
    return "a Windows module for another processor (a 64-bit DLL?), not a 32-bit one";
  return std::string();
}

} // namespace

bool loadFilterModule(const std::string &path, FilterModule *module, std::string *error) {
  *module = FilterModule();
  HMODULE library = LoadLibraryW(wideFromUtf8(path).c_str());
  if (library == nullptr) {
    // Taken before any other call, since the file checks below may overwrite the thread's last
    // error.
    DWORD code = GetLastError();
    bool exists = GetFileAttributesW(wideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    std::string cause;
    std::string kind = exists ? whyNotAWindowsDll(path) : std::string();
    // The most specific cause wins; the loader's code decides only when the file exists and its
    // bytes show nothing wrong.
    if (!exists)
      cause = "no such file";
    else if (!kind.empty())
      cause = kind;
    else if (code == ERROR_BAD_EXE_FORMAT)
      cause = "not a 32-bit Windows DLL";
    else if (code == ERROR_MOD_NOT_FOUND)
      cause = "a library it needs is missing";
    else
      cause = "Windows error " + std::to_string(code);
    *error = "cannot load filter module " + path + ": " + cause;
    return false;
  }
  FilterModule loaded;
  loaded.library = library;
  // && stops at the first missing export, so *error names that one.
  bool ok = resolve(library, "QueryCoolFilter", &loaded.queryCoolFilter, error) &&
            resolve(library, "OpenFilterOutput", &loaded.openFilterOutput, error) &&
            resolve(library, "CloseFilterOutput", &loaded.closeFilterOutput, error) &&
            resolve(library, "WriteFilterOutput", &loaded.writeFilterOutput, error) &&
            resolve(library, "OpenFilterInput", &loaded.openFilterInput, error) &&
            resolve(library, "CloseFilterInput", &loaded.closeFilterInput, error) &&
            resolve(library, "ReadFilterInput", &loaded.readFilterInput, error) &&
            resolve(library, "FilterUnderstandsFormat", &loaded.filterUnderstandsFormat, error) &&
            resolve(library, "GetSuggestedSampleType", &loaded.getSuggestedSampleType, error) &&
            resolve(library, "FilterGetOptions", &loaded.filterGetOptions, error) &&
            resolve(library, "FilterOptions", &loaded.filterOptions, error) &&
            resolve(library, "FilterGetFileSize", &loaded.filterGetFileSize, error) &&
            resolve(library, "FilterOptionsString", &loaded.filterOptionsString, error);
  if (!ok) {
    FreeLibrary(library);
    return false;
  }
  *module = loaded;
  return true;
}

void unloadFilterModule(FilterModule *module) {
  // An empty or already unloaded module is accepted, and the reset below keeps a second call from
  // freeing the library twice.
  if (module->library != nullptr) FreeLibrary(module->library);
  *module = FilterModule();
}

std::string defaultFilterModulePath() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string folder = utf8FromWide(std::wstring(path, length));
  size_t slash = folder.find_last_of("\\/");
  // C:\tools\host.exe gives C:\tools; a failed query has length 0, hence no slash, and falls back
  // to the current folder.
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  return folder + "\\oggvorbis.flt";
}
