/*
 * Files whose links are of different codecs (a Vorbis link, then an Opus
 * link): no one library opens them, so the file is split at the links where
 * the codec changes, and each run of links of one codec (a segment) is read
 * by its library through a file window (file_window.h), one after the
 * other.
 */
#ifndef OGGVORBIS_FLT_CODEC_CHAIN_H
#define OGGVORBIS_FLT_CODEC_CHAIN_H

#include <windows.h>
#include <stdint.h>

#include "decoder/audio_source.h"

/* Reads the page headers of the file from its start and fills segments
 * with its runs of links of one codec. True when there are at least two
 * and every link is of a codec the reader opens; the file's position is
 * then undefined. */
bool findCodecSegments(HANDLE file, ChainSegment *segments, int32_t *count);

#endif
