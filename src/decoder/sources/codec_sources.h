/*
 * Each codec's side of the source interface (audio_source.h): one constant
 * table of operations per codec, in a file of its own, used only by
 * audio_source.cpp, which picks the table at open. Each table's open
 * allocates its library's record and its close frees it. A library reads
 * the source's file view (file_view.h) through its adapter
 * (view_adapters.h) and never closes the file: the source does.
 */
#ifndef OGGVORBIS_FLT_CODEC_SOURCES_H
#define OGGVORBIS_FLT_CODEC_SOURCES_H

#include "decoder/sources/audio_source.h"

/* libvorbisfile (vorbis_source.cpp): seeks and siblings where the library
 * reads a seekable file. */
extern const SourceOperations vorbisSourceOperations;

/* opusfile (opus_source.cpp): no siblings, so no seek. */
extern const SourceOperations opusSourceOperations;

/* libFLAC's Ogg decoder (flac_source.cpp): one stream; siblings where its
 * blocks are of one size. */
extern const SourceOperations flacSourceOperations;

#endif
