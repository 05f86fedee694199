/*
 * Small Ogg Vorbis files made in the test itself with libvorbisenc, and the
 * stream the reader must deliver for them, worked out with libvorbisfile
 * directly. Both libraries are the same static builds the module links, so
 * the module's floats must match these bit for bit.
 */
#ifndef OVF_TESTS_OGG_FIXTURES_H
#define OVF_TESTS_OGG_FIXTURES_H

#include <stdint.h>

#include <string>
#include <vector>

/* What one link of a test file holds. */
struct LinkRecipe {
  int32_t rate;    /* Hz */
  int channels;    /* 1..255 */
  int frames;      /* length of the signal */
  float amplitude; /* peak of the signal; 1.0 and a square wave overshoot when decoded */
  bool square;     /* square waves instead of sines */
  std::vector<double> toneHz = {}; /* when given: channel c is a pure sine of toneHz[c] Hz at the
                                 amplitude, 0 Hz a silent channel, with no noise */
};

/* One Ogg Vorbis stream (quality 0.3) of a deterministic signal with a
 * different tone in every channel. Serial numbers differ by serial. */
std::vector<unsigned char> encodeLink(const LinkRecipe &recipe, int serial);

/* Several links one after the other: a chained file. */
std::vector<unsigned char> encodeChain(const std::vector<LinkRecipe> &links);

/* One FLAC in Ogg stream (libFLAC's encoder) of the same signal as
 * encodeLink's, at `bits` bits (16 or 24), in frames of blockSize. With
 * lengthInHeader false the header says no length (as writers that stream
 * leave it), so the reader takes it from the last granule position. */
struct FlacRecipe {
  int32_t rate;
  int channels; /* 1..8 */
  int frames;
  int bits;
  int blockSize;
  bool lengthInHeader;
  std::vector<double> toneHz = {}; /* as LinkRecipe's: 0 Hz everywhere is digital silence */
};
std::vector<unsigned char> encodeFlacLink(const FlacRecipe &recipe, int serial);

/* How libvorbisfile reads a file: seekable, learning every link at open, or
 * as a stream from start to end, as it reads a pipe. */
enum class ReadAs { seekable, stream };

/* The host stream (floats at +/-32768.0, as bytes) that a reader reporting
 * `channels` must deliver for the file at path: every link decoded alone,
 * resampled to the first link's rate where its own differs (speexdsp, as
 * the module), its channels mapped onto `channels` by the reader's own
 * mapping stage (which the tone tests check on its own). Fails the test
 * when the library cannot open the file. */
std::vector<unsigned char> expectedHostStream(const std::string &path, int channels,
                                              ReadAs mode = ReadAs::seekable);

/* Offsets of the Ogg pages in bytes, in order. */
std::vector<size_t> oggPageOffsets(const std::vector<unsigned char> &file);

/* Recomputes the checksum of the page that starts at offset. */
void fixOggPageChecksum(std::vector<unsigned char> *file, size_t offset);

#endif
