/*
 * The source interface (audio_source.h): the codec is chosen once, at open,
 * and every later call goes to that codec's functions (codec_sources.h). A
 * file whose links are of different codecs is read segment by segment
 * (codec_chain.h): the next segment's library is opened where the last one
 * ends, and link numbers count on across them.
 */
#include "decoder/audio_source.h"

#include "decoder/codec_chain.h"
#include "decoder/codec_sources.h"

namespace {

/* Each library's open reads from the handle's position; a refused try
 * leaves it anywhere. */
bool rewind(HANDLE file) {
  SetLastError(NO_ERROR);
  DWORD result = SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  return !(result == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

bool openCodec(AudioSource *source, SourceCodec codec, HANDLE file, FileWindow *window) {
  switch (codec) {
  case sourceVorbis: return openVorbisSource(source, file, window);
  case sourceOpus: return openOpusSource(source, file, window);
  case sourceFlac: return openFlacSource(source, file, window);
  case sourceNone: break;
  }
  return false;
}

SourceStep readCodec(AudioSource *source, int32_t maxFrames) {
  switch (source->codec) {
  case sourceVorbis: return readVorbisSource(source, maxFrames);
  case sourceOpus: return readOpusSource(source, maxFrames);
  case sourceFlac: return readFlacSource(source, maxFrames);
  case sourceNone: break;
  }
  SourceStep ended = {};
  return ended;
}

void closeCodec(AudioSource *source) {
  switch (source->codec) {
  case sourceVorbis: closeVorbisSource(source); break;
  case sourceOpus: closeOpusSource(source); break;
  case sourceFlac: closeFlacSource(source); break;
  case sourceNone: break;
  }
}

SourceLinkInfo codecLinkInfo(AudioSource *source, int32_t link) {
  switch (source->codec) {
  case sourceVorbis: return vorbisLinkInfo(source, link);
  case sourceOpus: return opusLinkInfo(source, link);
  case sourceFlac: return flacLinkInfo(source);
  case sourceNone: break;
  }
  SourceLinkInfo none = {};
  return none;
}

int32_t codecCurrentLink(AudioSource *source) {
  switch (source->codec) {
  case sourceVorbis: return vorbisCurrentLink(source);
  case sourceOpus: return opusCurrentLink(source);
  case sourceFlac: /* libFLAC reads one stream: no chains */
  case sourceNone: break;
  }
  return 0;
}

int32_t codecLinkCount(AudioSource *source) {
  switch (source->codec) {
  case sourceVorbis: return vorbisLinkCount(source);
  case sourceOpus: return opusLinkCount(source);
  case sourceFlac:
  case sourceNone: break;
  }
  return 1;
}

/* Frames of the open codec's links at their own rate; -1 when unknown. */
int64_t codecTotalFrames(AudioSource *source) {
  switch (source->codec) {
  case sourceVorbis: return vorbisTotalFrames(source);
  case sourceOpus: return opusTotalFrames(source);
  case sourceFlac: return flacTotalFrames(source);
  case sourceNone: break;
  }
  return -1;
}

bool openSegment(AudioSource *source, int32_t index) {
  const ChainSegment *segment = &source->segments[index];
  source->window.file = source->file;
  source->window.start = segment->start;
  source->window.end = segment->end;
  source->window.position = 0;
  source->codec = segment->codec;
  source->segment = index;
  source->segmentOpen = openCodec(source, segment->codec, source->file, &source->window);
  return source->segmentOpen;
}

void closeSegment(AudioSource *source) {
  if (source->segmentOpen) closeCodec(source);
  source->segmentOpen = false;
}

/* round(frames x outputRate / rate), halves up: what the resampler makes of
 * a link (link_resampler.h). */
int64_t framesAtRate(int64_t frames, int32_t rate, int32_t outputRate) {
  if (rate == outputRate) return frames;
  int64_t whole = frames / rate;
  int64_t rest = frames % rate;
  return whole * outputRate + (2 * rest * outputRate + rate) / (2 * static_cast<int64_t>(rate));
}

/* Opens every segment once to learn its length, then the first to read. */
bool openChain(AudioSource *source, HANDLE file) {
  if (!rewind(file)) return false;
  if (!findCodecSegments(file, source->segments, &source->segmentCount)) return false;
  source->file = file;
  source->chained = true;
  int32_t outputRate = 0;
  int64_t total = 0;
  for (int32_t i = 0; i < source->segmentCount; ++i) {
    if (!openSegment(source, i)) return false;
    SourceLinkInfo first = codecLinkInfo(source, 0);
    int64_t frames = codecTotalFrames(source);
    closeSegment(source);
    if (!first.present || first.rate <= 0) return false;
    if (i == 0) outputRate = first.rate;
    total = frames < 0 || total < 0 ? -1 : total + framesAtRate(frames, first.rate, outputRate);
  }
  source->chainFrames = total;
  source->linkBase = 0;
  return openSegment(source, 0);
}

} // namespace

bool openSource(AudioSource *source, HANDLE file) {
  /* Vorbis first: every file that opened before opens the same way. Both
   * libraries refuse a file with a link of another codec. */
  const SourceCodec tries[] = {sourceVorbis, sourceOpus};
  for (SourceCodec codec : tries) {
    if (codec != sourceVorbis && !rewind(file)) return false;
    if (openCodec(source, codec, file, nullptr)) {
      source->codec = codec;
      return true;
    }
  }
  /* libFLAC would read a FLAC link and pass over every other link, so the
   * chain is looked for first. */
  if (openChain(source, file)) return true;
  /* The handle stays the caller's; nothing of the chain is left open. */
  closeSegment(source);
  source->chained = false;
  source->codec = sourceNone;
  source->file = nullptr;
  if (!rewind(file) || !openCodec(source, sourceFlac, file, nullptr)) return false;
  source->codec = sourceFlac;
  return true;
}

SourceStep readSource(AudioSource *source, int32_t maxFrames) {
  if (source->chained && !source->segmentOpen) {
    SourceStep ended = {};
    return ended;
  }
  SourceStep step = readCodec(source, maxFrames);
  /* At a segment's end the next one takes over in the same step. */
  while (source->chained && step.frames == 0 && source->segment + 1 < source->segmentCount) {
    source->linkBase += codecLinkCount(source);
    closeSegment(source);
    if (!openSegment(source, source->segment + 1)) return step;
    step = readCodec(source, maxFrames);
  }
  step.link += source->linkBase;
  return step;
}

int32_t sourceCurrentLink(AudioSource *source) {
  if (source->chained && !source->segmentOpen) return source->linkBase;
  return source->linkBase + codecCurrentLink(source);
}

SourceLinkInfo sourceLinkInfo(AudioSource *source, int32_t link) {
  if (source->chained && !source->segmentOpen) {
    SourceLinkInfo none = {};
    return none;
  }
  /* Of a chain, only the segment being read is open: a link of an earlier
   * one is answered by its first link. */
  int32_t inSegment = link < 0 ? -1 : link - source->linkBase;
  if (link >= 0 && inSegment < 0) inSegment = 0;
  return codecLinkInfo(source, inSegment);
}

int64_t sourceTotalFrames(AudioSource *source) {
  if (source->chained) return source->chainFrames;
  if (source->codec == sourceVorbis) return -1; /* a duration: sourceSeconds */
  return codecTotalFrames(source);
}

double sourceSeconds(AudioSource *source) {
  if (!source->chained && source->codec == sourceVorbis) return vorbisSeconds(source);
  int64_t frames = sourceTotalFrames(source);
  SourceLinkInfo first = sourceLinkInfo(source, 0);
  if (frames < 0 || !first.present || first.rate <= 0) return -1.0;
  return static_cast<double>(frames) / first.rate;
}

void closeSource(AudioSource *source) {
  if (source->chained) {
    closeSegment(source);
    CloseHandle(source->file);
  } else {
    closeCodec(source);
  }
  source->codec = sourceNone;
  source->file = nullptr;
}
