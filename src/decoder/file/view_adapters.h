/*
 * The file callbacks of each codec library over a file view (file_view.h):
 * the data-source pointer the library passes back is the FileView. None of
 * them closes anything: the view's file is its source's.
 */
#ifndef OGGVORBIS_FLT_VIEW_ADAPTERS_H
#define OGGVORBIS_FLT_VIEW_ADAPTERS_H

#include <stddef.h>
#include <stdint.h>

#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#define FLAC__NO_DLL
#include <FLAC/stream_decoder.h>

#include "decoder/file/file_view.h"

/* Largest view libvorbisfile's 32-bit tell can describe. */
const int64_t vorbisTellLimit = 0x7FFFFFFF;

/* libvorbisfile's: with seek and tell for a disk file's view within
 * vorbisTellLimit (the library learns every link and the length at open);
 * without (read as a stream, from start to end) for a pipe's and larger
 * ones. */
const ov_callbacks *vorbisCallbacksOfView(const FileView *view);

/* opusfile's, with 64-bit positions: with seek and tell for a disk file's
 * view, without for a pipe's. */
const OpusFileCallbacks *opusCallbacksOfView(const FileView *view);

/* libFLAC's read, seek, tell, length and end-of-file callbacks, on the
 * view its client record names. */
FLAC__StreamDecoderReadStatus readViewForFlac(FileView *view, FLAC__byte buffer[], size_t *bytes);
FLAC__StreamDecoderSeekStatus seekViewForFlac(FileView *view, FLAC__uint64 offset);
FLAC__StreamDecoderTellStatus tellViewForFlac(const FileView *view, FLAC__uint64 *offset);
FLAC__StreamDecoderLengthStatus viewLengthForFlac(const FileView *view, FLAC__uint64 *length);
FLAC__bool viewEndedForFlac(const FileView *view);

#endif
