/*
 * The format probe on any bytes. Besides the sanitizers: it answers 0 or 1,
 * leaves no handle or block behind, agrees with the reader's own open on
 * every input (its first stage looks for a page where the open does, its
 * second is a complete open by the library), and answers 0
 * while a reader holds the file.
 */
#include <stdlib.h>

#include "fuzz_input_file.h"
#include "host/entry_points.h"
#include "win32_shim_control.h"

static void require(bool condition) {
  if (!condition) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = writeFuzzInputFile(data, size);
  int handlesBefore = shimOpenHandleCount();
  long blocksBefore = shimLiveLocalBlocks();

  int32_t understood = FilterUnderstandsFormat(path);
  require(understood == 0 || understood == 1);
  require(shimOpenHandleCount() == handlesBefore && shimLiveLocalBlocks() == blocksBefore);

  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = OpenFilterInput(path, &rate, &bits, &channels, 0, &chunk);
  // Wherever the first page begins (behind junk or a tag, or nowhere), the
  // probe says what the open does.
  require((reader != nullptr) == (understood == 1));
  if (reader != nullptr) {
    require(FilterUnderstandsFormat(path) == 0);
    require(CloseFilterInput(reader) == 0);
  }
  require(shimOpenHandleCount() == handlesBefore && shimLiveLocalBlocks() == blocksBefore);
  return 0;
}
