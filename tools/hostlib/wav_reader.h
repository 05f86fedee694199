/*
 * Reading WAV files as users have them, a block of frames at a time (never
 * the whole file in memory): PCM 8, 16 and 24 bit, IEEE float 32 bit, plain
 * or WAVE_FORMAT_EXTENSIBLE, one or two channels. Anything else is refused
 * with a one-line reason.
 */
#ifndef OVF_HOSTLIB_WAV_READER_H
#define OVF_HOSTLIB_WAV_READER_H

#include <stdint.h>
#include <stdio.h>

#include <string>

/* How the WAV file stores one sample. */
enum WavEncoding {
  wavPcm8,   /* unsigned bytes, 128 is zero */
  wavPcm16,  /* signed little-endian */
  wavPcm24,  /* three bytes, low first, signed */
  wavFloat32 /* IEEE single, full scale +/-1.0 */
};

struct WavFormat {
  WavEncoding encoding = wavPcm16;
  int32_t sampleRate = 0;    /* Hz */
  int32_t channels = 0;      /* 1 or 2 */
  int32_t bitsPerSample = 0; /* 8, 16, 24 or 32: container width of one sample */
  int32_t frameBytes = 0;    /* bytes of one frame: channels * bitsPerSample / 8 */
  int64_t frameCount = 0;    /* whole frames in the data chunk (as far as the file holds them) */
};

/* An open WAV file positioned inside its data chunk. Owns file; released by
 * closeWavReader. */
struct WavReader {
  FILE *file = nullptr;
  WavFormat format;
  int64_t framesLeft = 0; /* frames not yet read */
};

/* Opens path (UTF-8; "-" is standard input) shared with readers only, and
 * reads its header. On failure returns false, fills *error with one line
 * (no path in it) and leaves nothing open. */
bool openWavReader(const std::string &path, WavReader *reader, std::string *error);

/* The same on a file that is already open for binary reading, which the
 * reader takes over (closed on failure, or by closeWavReader). A pipe
 * works too: its data chunk runs to its stated size or to the end of the
 * stream, so frameCount is only an upper bound there. */
bool openWavReaderOnFile(FILE *file, WavReader *reader, std::string *error);

/* Reads up to maxFrames frames in the file's own encoding into buffer
 * (maxFrames * frameBytes bytes). Returns the frames read: fewer only at the
 * end of the data, or -1 when the file cannot be read. */
int64_t readWavFrames(WavReader *reader, void *buffer, int64_t maxFrames);

/* Closes the file; the reader may be opened again. */
void closeWavReader(WavReader *reader);

/* Bits per sample of the host encoding that carries this WAV encoding
 * without loss: 8, 16, 24 or 32 (float). */
int hostBitsOfWavEncoding(WavEncoding encoding);

/* Rewrites sampleCount samples in place from the WAV encoding into the
 * host's HostSample encoding of the same width: 8 and 16 bit are the same;
 * 24 bit becomes unsigned with 0x800000 as zero; floats are scaled from
 * +/-1.0 to +/-32768.0 (nothing clipped). */
void convertWavToHostSamples(WavEncoding encoding, void *samples, int64_t sampleCount);

#endif
