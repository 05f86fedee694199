/*
 * Reading WAV files as users have them, a block of frames at a time (never
 * the whole file in memory): PCM 8, 16 and 24 bit, IEEE float 32 bit, plain
 * or WAVE_FORMAT_EXTENSIBLE, one or two channels, in a RIFF file or in an
 * RF64 (or BW64) file for recordings of 4 GiB and more. Anything else is
 * refused with a one-line reason.
 *
 * The parsing reads through a WavSource that the caller provides, so it
 * does not depend on how the file was opened; openWavReader opens one by
 * name through flthost's input layer (shared with readers only, wide
 * names), and openWavReaderOnFile reads a file or pipe already open.
 */
#ifndef OVF_HOSTLIB_WAV_READER_H
#define OVF_HOSTLIB_WAV_READER_H

#include <stddef.h>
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

/* Where the reader's bytes come from. The caller owns context and keeps it
 * valid while the reader is open. */
struct WavSource {
  void *context = nullptr;
  /* Reads up to count bytes at the current position into buffer; returns
   * the bytes read (fewer only at the end of the file), or -1 when the
   * file cannot be read. */
  int64_t (*read)(void *context, void *buffer, size_t count) = nullptr;
  /* Moves to offset bytes from the start; false when it cannot. */
  bool (*seek)(void *context, int64_t offset) = nullptr;
  int64_t size = 0; /* bytes in the whole file; for a stream, more than any chunk can claim */
  bool forwardOnly = false; /* a stream (a pipe): seeks go forward only and the
                               size is not known, so nothing is looked up ahead */
};

struct StreamReader; /* stream_reader.h */

/* Reading forward through a stream that cannot seek (a pipe): the
 * position so far, so that a seek forward can skip by reading. */
struct ForwardStream {
  FILE *file = nullptr;
  int64_t position = 0; /* bytes read from the stream so far */
  /* Under Windows, for a stream that openWavReaderOnFile opened: file read
   * on a thread of its own, so that an interruption ends a read that waits
   * for bytes (stream_reader.h); owned. Null: file is read with fread. */
  StreamReader *reader = nullptr;
};

/* An open WAV file positioned inside its data chunk. Owns file when it was
 * opened by openWavReader or openWavReaderOnFile; released by
 * closeWavReader. */
struct WavReader {
  FILE *file = nullptr;            /* the opened file, or null when the caller gave the source */
  ForwardStream *stream = nullptr; /* owned; the position in file when it is a pipe */
  WavSource source;                /* where the samples are read from */
  WavFormat format;
  int64_t framesLeft = 0;        /* frames not yet read */
  bool rf64 = false;             /* the sizes came from an RF64 ds64 chunk */
  bool dataRunsToTheEnd = false; /* a stream's data size is a placeholder (0 or 0xFFFFFFFF, or
                                    an RF64 ds64 size of 0): its end is the stream's end */
  int64_t dataBytesRead = 0;     /* bytes of the data chunk read so far */
  std::string warning;           /* one line when the file is not quite as it claims (truncated,
                             a size wrapped past 4 GiB; for a stream, cut short, known once
                             the reading reaches its end); empty otherwise */
};

/* Opens path (UTF-8; "-" is standard input) shared with readers only, and
 * reads its header (openWavReaderOnFile). On failure returns false, fills
 * *error with one line (no path in it) and leaves nothing open. */
bool openWavReader(const std::string &path, WavReader *reader, std::string *error);

/* The same on a file that is already open for binary reading, which the
 * reader takes over (closed on failure, or by closeWavReader). A pipe
 * works too: its data chunk runs to its stated size or, when the size is
 * a streaming placeholder (0 or 0xFFFFFFFF), to the end of the stream, so
 * frameCount is only an upper bound there. Under Windows a pipe is read so
 * that an interruption (interruption.h) ends a read at once, even while
 * the stream sends nothing: the read fails, and no warning says the
 * stream was cut short. */
bool openWavReaderOnFile(FILE *file, WavReader *reader, std::string *error);

/* Reads the header from source, leaving it at the first sample. On failure
 * returns false and fills *error with one line. */
bool openWavSource(const WavSource &source, WavReader *reader, std::string *error);

/* Reads up to maxFrames frames in the file's own encoding into buffer
 * (maxFrames * frameBytes bytes). Returns the frames read: fewer only at the
 * end of the data, or -1 when the file cannot be read. A stream that ends
 * before its data chunk's stated size sets the warning. */
int64_t readWavFrames(WavReader *reader, void *buffer, int64_t maxFrames);

/* Closes the file (if the reader opened it); the reader may be opened again. */
void closeWavReader(WavReader *reader);

/* A WavSource over an open stdio file that can seek (sized by seeking to
 * its end); the caller keeps the file open while the source is in use.
 * False when the file cannot be sized. */
bool wavSourceOfFile(FILE *file, WavSource *source);

/* A forward-only WavSource over stream (a pipe), which the caller keeps
 * while the source is in use. */
WavSource wavSourceOfStream(ForwardStream *stream);

/* Bits per sample of the host encoding that carries this WAV encoding
 * without loss: 8, 16, 24 or 32 (float). */
int hostBitsOfWavEncoding(WavEncoding encoding);

/* Rewrites sampleCount samples in place from the WAV encoding into the
 * host's HostSample encoding of the same width: 8 and 16 bit are the same;
 * 24 bit becomes unsigned with 0x800000 as zero; floats are scaled from
 * +/-1.0 to +/-32768.0 (nothing clipped). */
void convertWavToHostSamples(WavEncoding encoding, void *samples, int64_t sampleCount);

#endif
