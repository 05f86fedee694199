/*
 * Writes a WAV file from the host's 32-bit float samples (full scale
 * +/-32768.0), as 32-bit IEEE float (scaled back to +/-1.0) or as 16- or
 * 24-bit PCM (rounded to nearest, halves away from zero, and clipped).
 *
 * Up to two channels use the plain format records. More channels use
 * WAVE_FORMAT_EXTENSIBLE: for 3 to 8 channels the Vorbis channel order is
 * mapped to the WAV speaker mask and each frame is reordered into the mask's
 * order; wider streams have no speaker assignment (mask 0) and keep their
 * order.
 *
 * Audio too long for the 32-bit sizes of RIFF (over 4 GiB) is written as
 * RF64, as ffmpeg's "-rf64 auto" does: every file starts with a JUNK chunk
 * the size of a ds64 chunk, which becomes the ds64 chunk (and RIFF becomes
 * RF64) when the finished file needs it. Shorter files stay plain WAV.
 *
 * The samples are converted straight into the blocks of a writer thread
 * (block_writer.h), which writes them while the caller goes on; the header
 * goes through stdio, before the thread starts and after it has ended.
 */
#ifndef OVF_HOSTLIB_WAV_WRITER_H
#define OVF_HOSTLIB_WAV_WRITER_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "block_writer.h"

struct WavWriter {
  FILE *file = nullptr;          /* owned; closed by finishWavWriter or abandonWavWriter */
  std::string path;              /* where the file is written */
  int32_t sampleRate = 0;        /* frames per second */
  int channels = 0;              /* samples per frame */
  int bitsPerSample = 32;        /* 16, 24 or 32 (float) */
  uint32_t channelMask = 0;      /* speaker mask written in the extensible record */
  std::vector<int> sourceOfSlot; /* WAV slot s of a frame takes Vorbis channel sourceOfSlot[s] */
  uint64_t dataBytes = 0;        /* sample bytes handed to the writer thread so far */
  uint64_t largestPlainRiffSize = 0xFFFFFFFFu; /* larger files are written as RF64 (tests
                                                  lower it to get RF64 from a short stream) */
  std::unique_ptr<BlockWriter> blocks;         /* writes the samples; running from the start
                                                  to the finish or the abandon */
  bool ownsPath = true; /* made by startWavWriter: removed again on failure */
  bool seekable = true; /* false for a pipe: the header cannot be filled in later */
};

/* The WAV speaker mask for a stream of that many channels in Vorbis order,
 * and for each WAV slot the Vorbis channel it takes. Channel counts without
 * a Vorbis order (more than 8) give mask 0 and the identity order. */
uint32_t wavChannelMask(int channels);
std::vector<int> wavSlotSources(int channels);

/* The file's header (everything before the first sample) for dataBytes of
 * samples: RIFF with a JUNK chunk, or RF64 with its ds64 chunk when the
 * RIFF size would pass writer.largestPlainRiffSize. Both are the same
 * length. */
std::vector<unsigned char> wavHeader(const WavWriter &writer, uint64_t dataBytes);

/* Is the file, as far as it is written, too long for plain RIFF (and
 * finished as RF64)? */
bool wavIsRf64(const WavWriter &writer);

/* Creates path and writes a provisional header. bitsPerSample is 16, 24 or
 * 32. On failure fills *error with one line and leaves nothing open. */
bool startWavWriter(WavWriter *writer, const std::string &path, int32_t sampleRate, int channels,
                    int bitsPerSample, std::string *error);

/* The same on a file that is already open for binary writing (a temporary
 * file of the output layer, or standard output), which the writer takes
 * over and closes; name is only for messages, and nothing is removed on
 * failure. A stream that cannot seek gets the header of an unknown length
 * (sizes 0xFFFFFFFF, as ffmpeg writes to a pipe). */
bool startWavWriterOnFile(WavWriter *writer, FILE *file, const std::string &name,
                          int32_t sampleRate, int channels, int bitsPerSample, std::string *error);

/* Appends whole frames of interleaved host floats (Vorbis channel order).
 * The bytes are written on the writer thread: a failed write shows at a
 * later call or at the finish, with the same message. */
bool writeWavFrames(WavWriter *writer, const float *samples, size_t frames, std::string *error);

/* Waits for the samples to be written, fills in the header's sizes and
 * closes the file. */
bool finishWavWriter(WavWriter *writer, std::string *error);

/* Stops the writer thread (what it has not written yet is dropped), closes
 * a file that will not be finished, and deletes it when the writer created
 * it. */
void abandonWavWriter(WavWriter *writer);

#endif
