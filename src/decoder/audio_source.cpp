/*
 * The source interface (audio_source.h): the codec is chosen once, at open,
 * and every later call goes to that codec's functions (codec_sources.h).
 */
#include "decoder/audio_source.h"

#include "decoder/codec_sources.h"

namespace {

/* Each library's open reads from the handle's position; a refused try
 * leaves it anywhere. */
bool rewind(HANDLE file) {
  SetLastError(NO_ERROR);
  DWORD result = SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  return !(result == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

} // namespace

bool openSource(AudioSource *source, HANDLE file) {
  /* Vorbis first: every file that opened before opens the same way. */
  if (openVorbisSource(source, file)) {
    source->codec = sourceVorbis;
    return true;
  }
  if (!rewind(file)) return false;
  if (openOpusSource(source, file)) {
    source->codec = sourceOpus;
    return true;
  }
  if (!rewind(file)) return false;
  if (openFlacSource(source, file)) {
    source->codec = sourceFlac;
    return true;
  }
  return false;
}

SourceStep readSource(AudioSource *source, int32_t maxFrames) {
  switch (source->codec) {
  case sourceVorbis: return readVorbisSource(source, maxFrames);
  case sourceOpus: return readOpusSource(source, maxFrames);
  case sourceFlac: return readFlacSource(source, maxFrames);
  case sourceNone: break;
  }
  SourceStep ended = {};
  return ended;
}

int32_t sourceCurrentLink(AudioSource *source) {
  switch (source->codec) {
  case sourceVorbis: return vorbisCurrentLink(source);
  case sourceOpus: return opusCurrentLink(source);
  case sourceFlac: return 0; /* libFLAC reads one stream: no chains */
  case sourceNone: break;
  }
  return 0;
}

SourceLinkInfo sourceLinkInfo(AudioSource *source, int32_t link) {
  switch (source->codec) {
  case sourceVorbis: return vorbisLinkInfo(source, link);
  case sourceOpus: return opusLinkInfo(source, link);
  case sourceFlac: return flacLinkInfo(source);
  case sourceNone: break;
  }
  SourceLinkInfo none = {};
  return none;
}

int64_t sourceTotalFrames(AudioSource *source) {
  switch (source->codec) {
  case sourceOpus: return opusTotalFrames(source);
  case sourceFlac: return flacTotalFrames(source);
  case sourceVorbis:
  case sourceNone: break;
  }
  return -1;
}

double sourceSeconds(AudioSource *source) {
  if (source->codec == sourceVorbis) return vorbisSeconds(source);
  int64_t frames = sourceTotalFrames(source);
  SourceLinkInfo first = sourceLinkInfo(source, 0);
  if (frames < 0 || !first.present || first.rate <= 0) return -1.0;
  return static_cast<double>(frames) / first.rate;
}

void closeSource(AudioSource *source) {
  switch (source->codec) {
  case sourceVorbis: closeVorbisSource(source); break;
  case sourceOpus: closeOpusSource(source); break;
  case sourceFlac: closeFlacSource(source); break;
  case sourceNone: break;
  }
  source->codec = sourceNone;
}
