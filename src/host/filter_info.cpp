/* The entry points that belong to no other subsystem: the capability record,
 * the suggested sample type and FilterOptions. */
#include "host/entry_points.h"

#include <string.h>

namespace {

const char filterName[] = "Ogg Vorbis";
const char homePage[] = "https://xiph.org/vorbis/";
const char extension[] = "OGG";

/* Masks 5 and 10 (offsets 112 and 122) are left as the host had them. */
const bool maskIsWritten[filterInfoMaskCount] = {true, true, true,  true, false, true, true,
                                                 true, true, false, true, true,  true};
const uint16_t allTypes = 0xFFFF;

static_assert(sizeof(filterName) <= filterInfoNameSize, "name too long");
static_assert(sizeof(homePage) <= filterInfoHomePageSize, "home page too long");
static_assert(sizeof(extension) <= filterInfoExtensionSize, "extension too long");

void storeU16(uint8_t *at, uint16_t value) { memcpy(at, &value, sizeof value); }
void storeU32(uint8_t *at, uint32_t value) { memcpy(at, &value, sizeof value); }

} // namespace

extern "C" int32_t WINAPI QueryCoolFilter(void *filterInfo) {
  uint8_t *record = static_cast<uint8_t *>(filterInfo);
  memcpy(record + filterInfoNameOffset, filterName, sizeof filterName);
  memcpy(record + filterInfoHomePageOffset, homePage, sizeof homePage);
  for (int mask = 0; mask < filterInfoMaskCount; ++mask) {
    if (maskIsWritten[mask]) storeU16(record + filterInfoMasksOffset + 2 * mask, allTypes);
  }
  storeU32(record + filterInfoFlagsOffset, filterCapabilityFlags);
  memcpy(record + filterInfoExtensionOffset, extension, sizeof extension);
  storeU32(record + filterInfoChunkSizeOffset, readerChunkBytes);
  record[filterInfoTerminatorOffset] = 0;
  return queryCoolFilterResult;
}

extern "C" void WINAPI GetSuggestedSampleType(int32_t *sampleRate, uint16_t *bitsPerSample,
                                              uint16_t *channels) {
  /* Read as signed: 0x8000 and above are not "more than two". */
  const int16_t asked = static_cast<int16_t>(*channels);
  *channels = asked > writerMaxChannels ? writerMaxChannels : 0;
  *sampleRate = 0;
  *bitsPerSample = 0;
}

extern "C" int32_t WINAPI FilterOptions(int32_t /*ignored*/) { return 0; }
