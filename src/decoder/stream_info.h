/*
 * Pure arithmetic behind FilterGetFileSize and FilterOptionsString, kept
 * apart from the library calls so that every edge of it can be checked
 * directly.
 */
#ifndef OGGVORBIS_FLT_STREAM_INFO_H
#define OGGVORBIS_FLT_STREAM_INFO_H

#include <stdint.h>

/* The largest decoded size the 32-bit result can carry; longer streams
 * report this. */
enum { decodedSizeLimit = 0x7FFFFFFF };

/* The decoded size in bytes of a stream of `seconds` at `rate` Hz with
 * `channels` channels, delivered as 32-bit floats. The product is formed
 * left to right in double precision, rate * seconds * channels * 32 * 0.125,
 * and truncated toward zero, so it can fall one short of the exact byte
 * count. A product of 2^31 or more gives decodedSizeLimit; a negative or
 * not-a-number product gives 0 (no size known). */
int32_t decodedSizeOfDuration(double seconds, int32_t rate, int32_t channels);

/* The decoded size in bytes of `frames` frames of `channels` channels of
 * 32-bit floats, exactly; decodedSizeLimit from 2^31 bytes on, 0 for a
 * negative count. */
int32_t decodedSizeOfFrames(int64_t frames, int32_t channels);

/* The average bitrate in kbps of a file of fileBytes bytes that lasts
 * frames / rate seconds: fileBytes x 8 / seconds / 1000, rounded half up;
 * 0 when the duration is not positive. */
int32_t kbpsOfAverageBitrate(int64_t fileBytes, int64_t frames, int32_t rate);

/* The nominal bitrate in kbps, rounded half up: (bitsPerSecond + 500) / 1000
 * truncated toward zero, formed without overflow for any 32-bit input. */
int32_t kbpsOfNominalBitrate(int32_t bitsPerSecond);

#endif
