/*
 * Prints flthost's version, then loads the module to learn which file Windows really took and
 * reads that file's version resource. The resource is copied into memory, so the module is
 * unloaded before the copy is parsed. What VerQueryValueA returns points into that copy, which
 * must therefore stay alive and unchanged while the values are printed.
 */
#include "version_info.h"

#include <windows.h>
#include <stdio.h>

#include <vector>

#include "commands.h"
#include "filter_module.h"
#include "ovf_version.h"

namespace {

/* The string block of the module's version resource: US English, Unicode. */
const char stringBlock[] = "\\StringFileInfo\\040904B0\\";

/* The version resource of a file, read whole; empty when it has none. */
std::vector<char> readVersionResource(const char *path) {
  DWORD unused = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &unused);
  if (size == 0) return {};
  std::vector<char> data(size);
  if (!GetFileVersionInfoA(path, 0, size, data.data())) return {};
  return data;
}

/* One string value of the resource's string block; empty when absent. */
std::string versionString(std::vector<char> &resource, const char *key) {
  // The key "LibvorbisVendor" makes the query "\StringFileInfo\040904B0\LibvorbisVendor".
  std::string query = std::string(stringBlock) + key;
  char *value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(resource.data(), query.c_str(), reinterpret_cast<void **>(&value), &length) ||
      value == nullptr || length == 0) {
    return std::string();
  }
  // Copies the text, so the result does not depend on the life of resource.
  return std::string(value);
}

} // namespace

int printVersions(const std::string &modulePath) {
  printf("flthost %s (%s %s)\n", OVF_VERSION_STRING, OVF_PACKAGE_NAME, OVF_VERSION_STRING);
  FilterModule module;
  std::string error;
  if (!loadFilterModule(modulePath, &module, &error)) {
    fprintf(stderr, "flthost: %s\n", error.c_str());
    return exitFailed;
  }
  char path[MAX_PATH] = {};
  DWORD pathLength = GetModuleFileNameA(module.library, path, MAX_PATH);
  std::vector<char> resource;
  // A return value of MAX_PATH means that the path was cut short. In that case, as on failure,
  // resource stays empty and the check below reports it.
  if (pathLength > 0 && pathLength < MAX_PATH) resource = readVersionResource(path);
  unloadFilterModule(&module);

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT fixedLength = 0;
  // The query "\" asks for the fixed, language-independent block. The order matters: an empty
  // vector has no data to query.
  if (resource.empty() ||
      !VerQueryValueA(resource.data(), "\\", reinterpret_cast<void **>(&fixed), &fixedLength) ||
      fixed == nullptr || fixedLength < sizeof(VS_FIXEDFILEINFO)) {
    fprintf(stderr, "flthost: the module %s has no version resource\n", modulePath.c_str());
    return exitFailed;
  }
  // Each 32-bit half holds two 16-bit numbers: 0x00010002 in dwFileVersionMS prints as 1.2.
  printf("module %s: file version %lu.%lu.%lu.%lu\n", path,
         static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
         static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
         static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
         static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)));
  // A missing vendor string is no failure; the exit status stays exitOk.
  std::string vendor = versionString(resource, "LibvorbisVendor");
  printf("libvorbis: %s\n", vendor.empty() ? "unknown (the module does not say)" : vendor.c_str());
  return exitOk;
}
