/*
 * Walks the file page by page from offset 0, computing where each page ends from its header and
 * reading body bytes only on pages that begin a stream. Those bytes give the codec, and
 * neighbouring links of one codec are merged into one segment. The walk stops at the first offset
 * where no complete page header can be read, and the collected segments are then checked.
 */
#include "decoder/codec_chain.h"

#include <string.h>

namespace {

/* Ogg page header: capture pattern, version, flags, granule position,
 * serial, sequence, checksum, segment count; the lacing values follow. */
enum { pageHeaderBytes = 27, flagsOffset = 5, segmentCountOffset = 26 };
enum { beginningOfStream = 0x02 };

/* Bytes of a first packet that name its codec. */
enum { codecMagicBytes = 8 };

SourceCodec codecOfFirstPacket(const unsigned char *packet, int32_t bytes) {
  if (bytes >= 7 && memcmp(packet, "\x01vorbis", 7) == 0) return sourceVorbis;
  if (bytes >= 8 && memcmp(packet, "OpusHead", 8) == 0) return sourceOpus;
  if (bytes >= 5 && memcmp(packet, "\x7F" "FLAC", 5) == 0) return sourceFlac;
  return sourceNone;
}

bool moveTo(HANDLE file, int64_t at) {
  LONG high = static_cast<LONG>(at >> 32);
  // A low half of 0xFFFFFFFF is also a valid position, so only the last error, cleared beforehand,
  // tells failure apart.
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(file, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

bool readExactly(HANDLE file, void *into, DWORD bytes) {
  DWORD got = 0;
  return ReadFile(file, into, bytes, &got, nullptr) && got == bytes;
}

} // namespace

bool findCodecSegments(HANDLE file, ChainSegment *segments, int32_t *count) {
  *count = 0;
  int64_t at = 0;
  bool previousStartedStream = false;
  SourceCodec linkCodec = sourceNone;
  for (;;) {
    // The segment count is one byte, so 255 lacing values are the most that can follow.
    unsigned char header[pageHeaderBytes + 255];
    if (!moveTo(file, at) || !readExactly(file, header, pageHeaderBytes)) break;
    if (memcmp(header, "OggS", 4) != 0 || header[4] != 0) break;
    int32_t lacingValues = header[segmentCountOffset];
    if (!readExactly(file, header + pageHeaderBytes, static_cast<DWORD>(lacingValues))) break;
    int32_t body = 0;
    for (int32_t i = 0; i < lacingValues; ++i) body += header[pageHeaderBytes + i];
    bool startsStream = (header[flagsOffset] & beginningOfStream) != 0;
    if (startsStream) {
      unsigned char magic[codecMagicBytes] = {};
      int32_t magicBytes = body < codecMagicBytes ? body : codecMagicBytes;
      if (!readExactly(file, magic, static_cast<DWORD>(magicBytes))) break;
      SourceCodec codec = codecOfFirstPacket(magic, magicBytes);
      // Beginning pages in a row belong to one link; only one that follows another kind of page
      // opens a new link.
      if (!previousStartedStream) {
        /* A new link: its first stream of a known codec names it (later
         * streams of the same group are what the library passes over). */
        linkCodec = codec;
        if (*count > 0) segments[*count - 1].end = at;
        // Links Vorbis, Vorbis, Opus give two segments, the second starting at the Opus link's
        // first page.
        bool sameAsBefore = *count > 0 && segments[*count - 1].codec == codec;
        if (!sameAsBefore) {
          if (*count == chainMaxSegments) return false;
          segments[*count].start = at;
          segments[*count].codec = codec;
          ++*count;
        }
      } else if (linkCodec == sourceNone && codec != sourceNone) {
        linkCodec = codec;
        segments[*count - 1].codec = codec;
      }
    }
    previousStartedStream = startsStream;
    // Lacing values 255 and 10 make a page of 27 + 2 + 265 = 294 bytes.
    at += pageHeaderBytes + lacingValues + body;
  }
  if (*count == 0) return false;
  segments[*count - 1].end = at;
  // On this return count may still be 1, so callers must go by the result.
  if (*count < 2) return false;
  for (int32_t i = 0; i < *count; ++i)
    if (segments[i].codec == sourceNone) return false;
  return true;
}
