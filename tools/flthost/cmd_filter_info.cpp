/* flthost filter-info: the capability record, decoded. */
#include <stdio.h>
#include <string.h>

#include "commands.h"

namespace {

/* Room beyond the record's last written byte, as a host would leave it. */
enum { filterInfoBufferSize = 256 };

uint32_t loadU32(const uint8_t *at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

uint16_t loadU16(const uint8_t *at) {
  uint16_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

/* A text field printed up to its terminator or the end of the field. */
std::string textField(const uint8_t *record, int offset, int size) {
  const char *start = reinterpret_cast<const char *>(record + offset);
  return std::string(start, strnlen(start, size));
}

} // namespace

int runFilterInfo(const FilterModule &module, int argc, char ** /*argv*/) {
  if (argc != 0) {
    fprintf(stderr, "flthost filter-info: takes no arguments\n");
    return exitUsage;
  }
  uint8_t record[filterInfoBufferSize];
  memset(record, 0, sizeof record);
  int32_t result = module.queryCoolFilter(record);
  printf("name:       %s\n", textField(record, filterInfoNameOffset, filterInfoNameSize).c_str());
  printf("extension:  %s\n",
         textField(record, filterInfoExtensionOffset, filterInfoExtensionSize).c_str());
  printf("home page:  %s\n",
         textField(record, filterInfoHomePageOffset, filterInfoHomePageSize).c_str());
  printf("flags:      0x%08X\n", (unsigned)loadU32(record + filterInfoFlagsOffset));
  printf("chunk size: %u bytes\n", (unsigned)loadU32(record + filterInfoChunkSizeOffset));
  printf("type masks:");
  for (int mask = 0; mask < filterInfoMaskCount; ++mask)
    printf(" %04X", loadU16(record + filterInfoMasksOffset + 2 * mask));
  printf("\nresult:     %d\n", (int)result);
  return result == queryCoolFilterResult ? exitOk : exitFailed;
}
