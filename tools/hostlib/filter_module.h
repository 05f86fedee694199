/*
 * A filter module loaded the way a host loads one: LoadLibraryA on its path,
 * then every entry point resolved by name.
 */
#ifndef OVF_HOSTLIB_FILTER_MODULE_H
#define OVF_HOSTLIB_FILTER_MODULE_H

#include <string>

#include "host/entry_points.h"

struct FilterModule {
  HMODULE library = nullptr; /* owned; released by unloadFilterModule */
  decltype(&QueryCoolFilter) queryCoolFilter = nullptr;
  decltype(&OpenFilterOutput) openFilterOutput = nullptr;
  decltype(&CloseFilterOutput) closeFilterOutput = nullptr;
  decltype(&WriteFilterOutput) writeFilterOutput = nullptr;
  decltype(&OpenFilterInput) openFilterInput = nullptr;
  decltype(&CloseFilterInput) closeFilterInput = nullptr;
  decltype(&ReadFilterInput) readFilterInput = nullptr;
  decltype(&FilterUnderstandsFormat) filterUnderstandsFormat = nullptr;
  decltype(&GetSuggestedSampleType) getSuggestedSampleType = nullptr;
  decltype(&FilterGetOptions) filterGetOptions = nullptr;
  decltype(&FilterOptions) filterOptions = nullptr;
  decltype(&FilterGetFileSize) filterGetFileSize = nullptr;
  decltype(&FilterOptionsString) filterOptionsString = nullptr;
};

/* Loads the module at path (UTF-8) and resolves all thirteen entry points. On
 * failure returns false, fills *error with one line and leaves nothing
 * loaded. */
bool loadFilterModule(const std::string &path, FilterModule *module, std::string *error);

/* Frees the library; the module's function pointers become null. */
void unloadFilterModule(FilterModule *module);

/* oggvorbis.flt in the folder of the running program (UTF-8). */
std::string defaultFilterModulePath();

#endif
