/* The page checksum that libogg computes for every page read or written
 * (our build folds long spans by carry-less multiplication where the
 * processor has it) against the checksum's definition, bit by bit. */
#include <gtest/gtest.h>

#include <ogg/ogg.h>

#include <stdint.h>

#include <vector>

namespace {

/* Offset of the checksum within a page header, and the header's fixed part. */
enum { checksumOffset = 22, fixedHeaderBytes = 27 };

/* CRC-32 of polynomial 0x04C11DB7, most significant bit first, from 0, no
 * final inversion, continuing from crc. */
uint32_t crcByBits(uint32_t crc, const unsigned char *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    crc ^= static_cast<uint32_t>(bytes[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04C11DB7u : 0u);
  }
  return crc;
}

uint32_t storedChecksum(const unsigned char *header) {
  return static_cast<uint32_t>(header[checksumOffset]) |
         static_cast<uint32_t>(header[checksumOffset + 1]) << 8 |
         static_cast<uint32_t>(header[checksumOffset + 2]) << 16 |
         static_cast<uint32_t>(header[checksumOffset + 3]) << 24;
}

TEST(PageChecksum, IsTheCrcOfThePageForEveryLengthAndAlignment) {
  /* Bytes that are no page at all: the checksum covers whatever is there. */
  const size_t largestBody = 255 * 255;
  std::vector<unsigned char> bytes(largestBody + 512);
  uint32_t state = 12345;
  for (unsigned char &byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  std::vector<size_t> bodyLengths;
  for (size_t length = 0; length <= 600; ++length) bodyLengths.push_back(length);
  for (size_t length : {1023u, 4096u, 4097u, 65024u, 65025u}) bodyLengths.push_back(length);
  const size_t headerLengths[] = {fixedHeaderBytes, fixedHeaderBytes + 1, fixedHeaderBytes + 100,
                                  fixedHeaderBytes + 255};
  int mismatches = 0;
  for (size_t headerBytes : headerLengths) {
    for (size_t alignment = 0; alignment < 16; ++alignment) {
      for (size_t bodyBytes : bodyLengths) {
        unsigned char header[fixedHeaderBytes + 255];
        for (size_t i = 0; i < headerBytes; ++i) header[i] = bytes[(i * 7 + alignment) % 256];
        ogg_page page = {};
        page.header = header;
        page.header_len = static_cast<long>(headerBytes);
        page.body = bytes.data() + 300 + alignment;
        page.body_len = static_cast<long>(bodyBytes);
        /* The checksum is computed with its own field taken as zeros. */
        for (int i = 0; i < 4; ++i) header[checksumOffset + i] = 0;
        uint32_t expected = crcByBits(crcByBits(0, header, headerBytes), page.body, bodyBytes);
        ogg_page_checksum_set(&page);
        if (storedChecksum(header) != expected && ++mismatches <= 5)
          ADD_FAILURE() << "header " << headerBytes << ", body " << bodyBytes << " at alignment "
                        << alignment;
      }
    }
  }
  EXPECT_EQ(0, mismatches);
}

} // namespace
