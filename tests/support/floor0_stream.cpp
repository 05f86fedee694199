/*
 * The floor-0 stream, field by field as the Vorbis I bitstream format lays the
 * headers and audio packets out (Xiph's Vorbis I document, sections 4.2, 3.2.1,
 * 6.2, 8.6, 4.3).
 */
#include "floor0_stream.h"

#include <stdint.h>
#include <string.h>

#include <ogg/ogg.h>

namespace {

const long sampleRate = 44100;
const int shortBlockExponent = 8; /* 256 samples; the only size used */
const int longBlockExponent = 11;
const int framesPerBlock = 128; /* what each block after the first adds */

const int floorOrder = 4;
const int floorAmplitudeBits = 6;
const int floorAmplitudeOffset = 60;
const int residueEnd = 128; /* every bin of a short block */
const int residuePartition = 32;

/* Codebook numbers in the setup header. */
enum { lspBook = 0, classBook = 1, residueBook = 2 };

/* A value in the Vorbis I 32-bit float format: mantissa 21 bits,
 * exponent biased by 788, sign. */
uint32_t packedFloat(int mantissa, int exponent) {
  uint32_t sign = mantissa < 0 ? 0x80000000u : 0u;
  uint32_t magnitude = static_cast<uint32_t>(mantissa < 0 ? -mantissa : mantissa);
  return sign | (static_cast<uint32_t>(exponent + 788) << 21) | magnitude;
}

class Bits {
 public:
  Bits() { oggpack_writeinit(&buffer_); }
  ~Bits() { oggpack_writeclear(&buffer_); }
  Bits(const Bits &) = delete;
  Bits &operator=(const Bits &) = delete;
  void put(uint32_t value, int bits) { oggpack_write(&buffer_, value, bits); }
  void putBytes(const char *text, size_t count) {
    for (size_t i = 0; i < count; ++i) put(static_cast<unsigned char>(text[i]), 8);
  }
  std::vector<unsigned char> bytes() {
    unsigned char *data = oggpack_get_buffer(&buffer_);
    return std::vector<unsigned char>(data, data + oggpack_bytes(&buffer_));
  }

 private:
  oggpack_buffer buffer_;
};

void putHeaderStart(Bits &bits, int type) {
  bits.put(static_cast<uint32_t>(type), 8);
  bits.putBytes("vorbis", 6);
}

/* A codebook with every entry of the same codeword length. */
void putCodebook(Bits &bits, int dimensions, int entries, int length) {
  bits.put(0x564342, 24);
  bits.put(static_cast<uint32_t>(dimensions), 16);
  bits.put(static_cast<uint32_t>(entries), 24);
  bits.put(0, 1); /* not ordered */
  bits.put(0, 1); /* not sparse */
  for (int i = 0; i < entries; ++i) bits.put(static_cast<uint32_t>(length - 1), 5);
}

/* Lookup type 1: values minimum + multiplicand x delta, one bit each. */
void putLatticeLookup(Bits &bits, uint32_t minimum, uint32_t delta, bool sequence,
                      const std::vector<int> &multiplicands) {
  bits.put(1, 4);
  bits.put(minimum, 32);
  bits.put(delta, 32);
  bits.put(0, 4); /* value bits - 1 */
  bits.put(sequence ? 1 : 0, 1);
  for (int value : multiplicands) bits.put(static_cast<uint32_t>(value), 1);
}

std::vector<unsigned char> identificationHeader() {
  Bits bits;
  putHeaderStart(bits, 1);
  bits.put(0, 32); /* version */
  bits.put(1, 8);  /* channels */
  bits.put(static_cast<uint32_t>(sampleRate), 32);
  bits.put(0, 32);
  bits.put(64000, 32); /* nominal bitrate */
  bits.put(0, 32);
  bits.put(shortBlockExponent, 4);
  bits.put(longBlockExponent, 4);
  bits.put(1, 1);
  return bits.bytes();
}

std::vector<unsigned char> commentHeader() {
  Bits bits;
  putHeaderStart(bits, 3);
  const char vendor[] = "floor-0 test stream";
  bits.put(sizeof vendor - 1, 32);
  bits.putBytes(vendor, sizeof vendor - 1);
  bits.put(0, 32); /* no user comments */
  bits.put(1, 1);
  return bits.bytes();
}

std::vector<unsigned char> setupHeader() {
  Bits bits;
  putHeaderStart(bits, 5);
  bits.put(3 - 1, 8);
  /* The floor's book: one vector of four values; as a sequence, the single
   * multiplicand gives the rising pairs 0.5, 1.0, 1.5, 2.0 (radians). */
  putCodebook(bits, floorOrder, 2, 1);
  putLatticeLookup(bits, packedFloat(0, 0), packedFloat(1 << 20, -21), true, {1});
  /* The residue's classes: 0 (silent partition) or 1. */
  putCodebook(bits, 1, 2, 1);
  bits.put(0, 4);
  /* The residue's values: pairs of -1 and +1. */
  putCodebook(bits, 2, 4, 2);
  putLatticeLookup(bits, packedFloat(-(1 << 20), -20), packedFloat(1 << 20, -19), false, {0, 1});

  bits.put(0, 6); /* one time-domain transform */
  bits.put(0, 16);

  bits.put(0, 6); /* one floor, of type 0 */
  bits.put(0, 16);
  bits.put(floorOrder, 8);
  bits.put(static_cast<uint32_t>(sampleRate), 16);
  bits.put(256, 16); /* bark map size */
  bits.put(floorAmplitudeBits, 6);
  bits.put(floorAmplitudeOffset, 8);
  bits.put(0, 4); /* one book */
  bits.put(lspBook, 8);

  bits.put(0, 6); /* one residue, of type 1 */
  bits.put(1, 16);
  bits.put(0, 24);
  bits.put(residueEnd, 24);
  bits.put(residuePartition - 1, 24);
  bits.put(2 - 1, 6); /* two classes */
  bits.put(classBook, 8);
  bits.put(0, 3); /* class 0: no stage */
  bits.put(0, 1);
  bits.put(1, 3); /* class 1: stage 0 */
  bits.put(0, 1);
  bits.put(residueBook, 8);

  bits.put(0, 6); /* one mapping, of type 0 */
  bits.put(0, 16);
  bits.put(0, 1); /* one submap */
  bits.put(0, 1); /* no coupling */
  bits.put(0, 2);
  bits.put(0, 8); /* submap 0: time, floor, residue */
  bits.put(0, 8);
  bits.put(0, 8);

  bits.put(0, 6); /* one mode: short blocks */
  bits.put(0, 1);
  bits.put(0, 16);
  bits.put(0, 16);
  bits.put(0, 8);
  bits.put(1, 1);
  return bits.bytes();
}

/* The two-bit codeword of entry, as the packer stores it (bit-reversed). */
uint32_t residueCodeword(uint32_t entry) { return ((entry & 1) << 1) | (entry >> 1); }

std::vector<unsigned char> audioPacket(uint32_t *seed) {
  Bits bits;
  auto next = [seed] {
    *seed = *seed * 1664525u + 1013904223u;
    return *seed >> 16;
  };
  bits.put(0, 1); /* audio; one mode, so no mode bits */
  bits.put(6 + next() % 10, floorAmplitudeBits);
  bits.put(0, 1);          /* book 0 */
  bits.put(next() & 1, 1); /* either entry: the same vector */
  for (int partition = 0; partition < residueEnd / residuePartition; ++partition) {
    bool used = next() % 4 != 0;
    bits.put(used ? 1 : 0, 1);
    if (!used) continue;
    for (int pair = 0; pair < residuePartition / 2; ++pair)
      bits.put(residueCodeword(next() & 3), 2);
  }
  return bits.bytes();
}

void appendPages(ogg_stream_state *stream, std::vector<unsigned char> *file, bool flush) {
  ogg_page page;
  while (flush ? ogg_stream_flush(stream, &page) : ogg_stream_pageout(stream, &page)) {
    file->insert(file->end(), page.header, page.header + page.header_len);
    file->insert(file->end(), page.body, page.body + page.body_len);
  }
}

void putPacket(ogg_stream_state *stream, std::vector<unsigned char> &bytes, long number,
               int64_t granule, bool first, bool last) {
  ogg_packet packet;
  memset(&packet, 0, sizeof packet);
  packet.packet = bytes.data();
  packet.bytes = static_cast<long>(bytes.size());
  packet.b_o_s = first ? 1 : 0;
  packet.e_o_s = last ? 1 : 0;
  packet.granulepos = granule;
  packet.packetno = number;
  ogg_stream_packetin(stream, &packet);
}

} // namespace

std::vector<unsigned char> floor0Stream(int blocks) {
  std::vector<unsigned char> file;
  ogg_stream_state stream;
  ogg_stream_init(&stream, 0xF1004);
  std::vector<unsigned char> headers[3] = {identificationHeader(), commentHeader(), setupHeader()};
  putPacket(&stream, headers[0], 0, 0, true, false);
  appendPages(&stream, &file, true);
  putPacket(&stream, headers[1], 1, 0, false, false);
  putPacket(&stream, headers[2], 2, 0, false, false);
  appendPages(&stream, &file, true);
  uint32_t seed = 12345;
  for (int block = 0; block < blocks; ++block) {
    std::vector<unsigned char> packet = audioPacket(&seed);
    putPacket(&stream, packet, 3 + block, static_cast<int64_t>(block) * framesPerBlock, false,
              block == blocks - 1);
    appendPages(&stream, &file, false);
  }
  appendPages(&stream, &file, true);
  ogg_stream_clear(&stream);
  return file;
}
