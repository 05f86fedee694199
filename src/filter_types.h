/*
 * Types shared by every part of the module and by the stand-in host.
 *
 * The host sees the module only through the exported entry points (see
 * src/host/entry_points.h) and the records defined here. Everything in this
 * header is a plain value: no part of the module owns it.
 */
#ifndef OGGVORBIS_FLT_FILTER_TYPES_H
#define OGGVORBIS_FLT_FILTER_TYPES_H

#include <stdint.h>

/* The 32-bit encoder settings value that the host stores between uses. */
typedef uint32_t SettingsWord;

/* Bits 1..0 of a SettingsWord. */
enum SettingsTag {
  settingsTagDefaults = 0,
  settingsTagVbr = 1,
  settingsTagAbr = 2,
  settingsTagCbr = 3
};

/* How the encoder spends bits. The values are part of the settings dialog's
 * contract: a mode radio button's place in its list is the mode it selects. */
enum BitrateMode {
  Vbr = 0, /* variable bitrate driven by a quality value */
  Abr = 1, /* managed bitrate around a nominal value, optional bounds */
  Cbr = 2  /* lower bound, nominal and upper bound all equal */
};

/* The unpacked form of a SettingsWord. Each caller holds its own copy. */
typedef struct EncoderSettings {
  uint8_t useMaxBitrate;    /* maxBitrate is in force (Abr only); 0 or 1 */
  uint8_t useMinBitrate;    /* minBitrate is in force (Abr only); 0 or 1 */
  uint32_t mode;            /* a BitrateMode */
  uint32_t qualityPosition; /* Vbr quality slider step: (p - 200) / 100 */
  uint32_t nominalBitrate;  /* kbps, Abr average */
  uint32_t maxBitrate;      /* kbps, Abr upper bound */
  uint32_t minBitrate;      /* kbps, Abr lower bound */
  uint32_t constantBitrate; /* kbps, Cbr */
} EncoderSettings;

/* Defaults of every EncoderSettings field (a SettingsWord of 0). */
enum {
  defaultQualityPosition = 500,
  defaultNominalBitrate = 160,
  defaultMaxBitrate = 320,
  defaultMinBitrate = 1,
  defaultConstantBitrate = 160
};

/* Quality slider scale: position p is (p - qualityPositionOfZero) / 100 for
 * the user and p * 0.001 - 0.2 for the Vorbis encoder library. */
enum { qualityPositionOfZero = 200, qualityPositionMax = 1200 };

/* The Abr bitrates live in 9-bit fields of the word. */
enum { abrBitrateLimit = 511 };

/*
 * HostSample: the host's sample encodings, chosen by bits per sample.
 *   8  unsigned bytes, 128 is zero
 *   16 signed little-endian
 *   24 three bytes, low first, read unsigned, 0x800000 is zero
 *   32 IEEE single floats whose full scale is +/-32768.0
 * Samples are interleaved by frame, channel 0 first.
 */
enum {
  hostSampleBits8 = 8,
  hostSampleBits16 = 16,
  hostSampleBits24 = 24,
  hostSampleBitsFloat = 32
};
#define HOST_FLOAT_FULL_SCALE 32768.0f

/* The reader always hands the host 32-bit floats in chunks of this size. */
enum { readerBitsPerSample = 32, readerChunkBytes = 8192 };

/* The writer takes audio 1024 frames at a time; its chunk size is the byte
 * size of that many frames. */
enum { writerChunkFrames = 1024 };

/* The writer encodes at most this many channels. */
enum { writerMaxChannels = 2 };

/*
 * FilterInfo: the host's capability record. The host owns it and defines it;
 * the module writes exactly these bytes and reads none. Offsets are fixed by
 * the host, so they are spelled out rather than left to a struct layout.
 */
enum {
  filterInfoNameOffset = 0, /* 24 bytes: zero-terminated filter name */
  filterInfoNameSize = 24,
  filterInfoHomePageOffset = 24, /* 80 bytes: zero-terminated address */
  filterInfoHomePageSize = 80,
  filterInfoMasksOffset = 104, /* 13 words of 16 bits */
  filterInfoMaskCount = 13,
  filterInfoFlagsOffset = 132,     /* 32 bits */
  filterInfoExtensionOffset = 136, /* 4 bytes: zero-terminated extension */
  filterInfoExtensionSize = 4,
  filterInfoChunkSizeOffset = 140, /* 32 bits */
  filterInfoTerminatorOffset = 144,
  filterInfoMinimumSize = 145 /* the record is at least this long */
};

/* QueryCoolFilter's result. */
enum { queryCoolFilterResult = 1154 };

/* Capability flags: bits 0, 1, 2, 8 and 11. */
enum { filterCapabilityFlags = 0x907 };

#endif
