/*
 * Each codec's side of the source interface (audio_source.h), called only by
 * audio_source.cpp, which picks the codec at open. The functions of one
 * codec have the meaning of the interface's function of the same name. Their
 * close frees the library's state; the file is closed with it unless the
 * library reads a window of it.
 */
#ifndef OGGVORBIS_FLT_CODEC_SOURCES_H
#define OGGVORBIS_FLT_CODEC_SOURCES_H

#include "decoder/audio_source.h"

/* window: null for the whole file through the handle; a window of a pipe
 * (window->pages) cannot seek. FLAC: serial is that of the stream to read
 * (libFLAC would take the first page's), lastGranule the last granule
 * position of that stream (-1 unknown), for a header that carries no
 * length. */
bool openVorbisSource(AudioSource *source, HANDLE file, FileWindow *window);
SourceStep readVorbisSource(AudioSource *source, int32_t maxFrames);
int32_t vorbisCurrentLink(AudioSource *source);
int32_t vorbisLinkCount(AudioSource *source);
int64_t vorbisTotalFrames(AudioSource *source);
SourceLinkInfo vorbisLinkInfo(AudioSource *source, int32_t link);
double vorbisSeconds(AudioSource *source);
void closeVorbisSource(AudioSource *source);

/* A sibling for another thread (audio_source.h): the same codec's library
 * on the original's file through `positional`; seek to a frame of the whole
 * stream; the frame it stands at; its landmark. */
bool openVorbisSiblingSource(AudioSource *sibling, PositionalFile *positional);
bool seekVorbisSource(AudioSource *source, int64_t frame);
int64_t vorbisFramePosition(AudioSource *source);
int64_t vorbisLandmark(AudioSource *source);

bool openOpusSource(AudioSource *source, HANDLE file, FileWindow *window);
SourceStep readOpusSource(AudioSource *source, int32_t maxFrames);
int32_t opusCurrentLink(AudioSource *source);
int32_t opusLinkCount(AudioSource *source);
SourceLinkInfo opusLinkInfo(AudioSource *source, int32_t link);
int64_t opusTotalFrames(AudioSource *source);
void closeOpusSource(AudioSource *source);

bool openFlacSource(AudioSource *source, HANDLE file, FileWindow *window, uint32_t serial,
                    int64_t lastGranule);
SourceStep readFlacSource(AudioSource *source, int32_t maxFrames);
SourceLinkInfo flacLinkInfo(AudioSource *source);
int64_t flacTotalFrames(AudioSource *source);
void closeFlacSource(AudioSource *source);
bool openFlacSiblingSource(AudioSource *sibling, const AudioSource *original,
                           PositionalFile *positional);
bool flacSeeksWholeFrames(AudioSource *source);
bool seekFlacSource(AudioSource *source, int64_t frame);
int64_t flacFramePosition(AudioSource *source);
int64_t flacLandmark(AudioSource *source);

#endif
