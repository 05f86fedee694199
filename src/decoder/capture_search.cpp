#include "decoder/capture_search.h"

#include "decoder/file/codec_chain.h"

#include <string.h>

namespace {

/* Every Ogg page begins with these four bytes. */
const unsigned char oggCapturePattern[4] = {0x4F, 0x67, 0x67, 0x53};
enum { capturePatternBytes = sizeof oggCapturePattern };

/* Bytes asked for per read: an Ogg file has its pattern in the first read;
 * a file of another format costs the bound's worth of reads. */
enum { searchStepBytes = 4096 };

/* Bytes of one read kept for the next, so that a pattern split between two
 * reads is seen. */
enum { carriedBytes = capturePatternBytes - 1 };

} // namespace

bool capturePatternWithinOpenSearch(HANDLE file) {
  /* A pattern that lies wholly within these bytes begins below the bound. */
  const DWORD searchedBytes = firstPageSearchBytes + carriedBytes;
  /* The first `kept` bytes of window are the tail of the previous read. */
  unsigned char window[carriedBytes + searchStepBytes];
  DWORD kept = 0;
  DWORD readSoFar = 0;
  while (readSoFar < searchedBytes) {
    DWORD left = searchedBytes - readSoFar;
    DWORD wanted = left < searchStepBytes ? left : static_cast<DWORD>(searchStepBytes);
    DWORD got = 0;
    if (!ReadFile(file, window + kept, wanted, &got, nullptr)) return false;
    if (got == 0) return false; /* the end of the file */
    readSoFar += got;
    DWORD held = kept + got;
    for (DWORD at = 0; at + capturePatternBytes <= held; ++at) {
      if (memcmp(window + at, oggCapturePattern, capturePatternBytes) == 0) return true;
    }
    kept = held < carriedBytes ? held : static_cast<DWORD>(carriedBytes);
    memmove(window, window + held - kept, kept);
  }
  return false;
}
