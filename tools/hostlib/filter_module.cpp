/*
 * Loads a filter module with LoadLibraryW and looks up its entry points by name, giving the caller
 * a FilterModule that is either complete or empty. The caller owns the library through that struct
 * and gives it back with unloadFilterModule, after which no function pointer copied from it may be
 * called.
 */
#include "filter_module.h"

#include "file_names.h"

namespace {

// Function is deduced from the slot, so each address gets the type declared in FilterModule.
// GetProcAddress knows only the name: nothing checks that the exported function really has that
// signature.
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

} // namespace

bool loadFilterModule(const std::string &path, FilterModule *module, std::string *error) {
  *module = FilterModule();
  HMODULE library = LoadLibraryW(wideFromUtf8(path).c_str());
  if (library == nullptr) {
    // Read at once, because GetFileAttributesW below may replace the last error.
    DWORD code = GetLastError();
    bool exists = GetFileAttributesW(wideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    std::string cause;
    if (!exists)
      cause = "no such file";
    else if (code == ERROR_BAD_EXE_FORMAT)
      cause = "not a 32-bit Windows DLL";
    else if (code == ERROR_MOD_NOT_FOUND)
      cause = "a library it needs is missing";
    else
      cause = "Windows error " + std::to_string(code);
    *error = "cannot load filter module " + path + ": " + cause;
    return false;
  }
  // Filled apart from *module, which receives the copy only when every name was found; until then
  // the caller's struct stays empty.
  FilterModule loaded;
  loaded.library = library;
  // The chain stops at the first missing export, so *error names that one.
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
  // The null test and the reset below make a second call, or a call on a module that was never
  // loaded, do nothing.
  if (module->library != nullptr) FreeLibrary(module->library);
  *module = FilterModule();
}

std::string defaultFilterModulePath() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string folder = utf8FromWide(std::wstring(path, length));
  size_t slash = folder.find_last_of("\\/");
  // "C:\tools\flthost.exe" is cut to "C:\tools", so the result is "C:\tools\oggvorbis.flt". The
  // separator is dropped here and added again below.
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  return folder + "\\oggvorbis.flt";
}
