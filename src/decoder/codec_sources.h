/*
 * Each codec's side of the source interface (audio_source.h), called only by
 * audio_source.cpp, which picks the codec at open. The functions of one
 * codec have the meaning of the interface's function of the same name.
 */
#ifndef OGGVORBIS_FLT_CODEC_SOURCES_H
#define OGGVORBIS_FLT_CODEC_SOURCES_H

#include "decoder/audio_source.h"

bool openVorbisSource(AudioSource *source, HANDLE file);
SourceStep readVorbisSource(AudioSource *source, int32_t maxFrames);
int32_t vorbisCurrentLink(AudioSource *source);
SourceLinkInfo vorbisLinkInfo(AudioSource *source, int32_t link);
double vorbisSeconds(AudioSource *source);
void closeVorbisSource(AudioSource *source);

bool openOpusSource(AudioSource *source, HANDLE file);
SourceStep readOpusSource(AudioSource *source, int32_t maxFrames);
int32_t opusCurrentLink(AudioSource *source);
SourceLinkInfo opusLinkInfo(AudioSource *source, int32_t link);
int64_t opusTotalFrames(AudioSource *source);
void closeOpusSource(AudioSource *source);

bool openFlacSource(AudioSource *source, HANDLE file);
SourceStep readFlacSource(AudioSource *source, int32_t maxFrames);
SourceLinkInfo flacLinkInfo(AudioSource *source);
int64_t flacTotalFrames(AudioSource *source);
void closeFlacSource(AudioSource *source);

#endif
