/*
 * The reader's per-file record. OpenFilterInput allocates it zero-filled
 * with LocalAlloc and CloseFilterInput frees it; the host holds it as an
 * opaque handle in between. The probe and file information read its
 * vorbisFile.
 */
#ifndef OGGVORBIS_FLT_OGG_READER_H
#define OGGVORBIS_FLT_OGG_READER_H

#include <vorbis/vorbisfile.h>

#include "decoder/link_resampler.h"
#include "host/entry_points.h"

/* Floats of one decode step: 1024 frames of up to 4 channels, or fewer
 * frames of more channels (see framesPerDecodeStep). */
enum { decodeBufferFloats = 4096 };

struct OggReader {
  OggVorbis_File vorbisFile;               /* decoder state; owns the file handle once open */
  float decodeBuffer[decodeBufferFloats];  /* interleaved, scaled samples of the last step */
  int32_t carryOffset;                     /* byte offset of the first byte not yet delivered */
  int32_t carryCount;                      /* bytes from carryOffset on not yet delivered */
  int32_t channels;                        /* channel count reported at open; never changes */
  int32_t rate;                            /* sample rate reported at open: every link is delivered at it */
  LinkResampler linkResampler;             /* links at another rate, mono links in stereo */
};

/* Frames asked of the library per decode step: at most 1024, and never more
 * than decodeBuffer holds, so a step of any stream the library decodes (up to
 * 255 channels) is whole interleaved frames. */
int32_t framesPerDecodeStep(int32_t channels);

#endif
