/*
 * The source interface (audio_source.h): the codec's table is chosen once,
 * at open, and every later call goes through it (codec_sources.h). A
 * file that no one library reads whole (links of different codecs, links
 * that share a serial number, FLAC links, a pipe) is read segment by
 * segment (codec_chain.h): the next segment's library is opened where the
 * last one ends, and link numbers count on across them.
 */
#include "decoder/sources/audio_source.h"

#include "decoder/file/codec_chain.h"
#include "decoder/sources/codec_sources.h"
#include "decoder/file/view_adapters.h"

namespace {

/* The table of each codec the survey names. */
const SourceOperations *operationsOf(SourceCodec codec) {
  switch (codec) {
  case sourceVorbis: return &vorbisSourceOperations;
  case sourceOpus: return &opusSourceOperations;
  case sourceFlac: return &flacSourceOperations;
  case sourceNone: break;
  }
  return nullptr;
}

/* Opens `operations`' library on the source's view as it stands; false
 * leaves the source with no library open. */
bool openCodec(AudioSource *source, const SourceOperations *operations, uint32_t serial,
               int64_t lastGranule) {
  source->operations = operations;
  source->state =
      operations != nullptr ? operations->open(&source->view, serial, lastGranule) : nullptr;
  if (source->state == nullptr) source->operations = nullptr;
  return source->state != nullptr;
}

void closeCodec(AudioSource *source) {
  if (source->state != nullptr) source->operations->close(source->state);
  source->state = nullptr;
}

bool codecOpen(const AudioSource *source) { return source->state != nullptr; }

bool openSegment(AudioSource *source, int32_t index) {
  source->segment = index;
  if (source->pages != nullptr) {
    /* A pipe: the segment reaches as far as the page stream lets it. */
    openPipeView(&source->view, source->file, source->pages);
    return openCodec(source, operationsOf(source->pages->codec), source->pages->serial, -1);
  }
  const ChainSegment *segment = &source->segments[index];
  moveDiskView(&source->view, segment->start, segment->end);
  return openCodec(source, operationsOf(segment->codec), segment->serial, segment->lastGranule);
}

void closeSegment(AudioSource *source) { closeCodec(source); }

/* Moves on to the next segment; false at the end of the file. */
bool nextSegment(AudioSource *source) {
  if (source->pages != nullptr) return advancePageStream(source->pages);
  return source->segment + 1 < source->segmentCount;
}

/* round(frames x outputRate / rate), halves up: what the resampler makes of
 * a link (link_resampler.h); -1 when a damaged length makes that too large
 * to count. */
int64_t framesAtRate(int64_t frames, int32_t rate, int32_t outputRate) {
  if (rate == outputRate) return frames;
  int64_t whole = frames / rate;
  int64_t rest = frames % rate;
  int64_t wholeFrames = 0;
  if (__builtin_mul_overflow(whole, static_cast<int64_t>(outputRate), &wholeFrames)) return -1;
  int64_t twiceRestAtOutput = 0;
  if (__builtin_mul_overflow(2 * rest, static_cast<int64_t>(outputRate), &twiceRestAtOutput) ||
      twiceRestAtOutput > INT64_MAX - rate)
    return -1;
  int64_t restFrames = (twiceRestAtOutput + rate) / (2 * static_cast<int64_t>(rate));
  int64_t result = 0;
  if (__builtin_add_overflow(wholeFrames, restFrames, &result)) return -1;
  return result;
}

/* total + frames, where either -1 (unknown), or a sum past what 64 bits
 * count (damaged lengths), makes the chain's length unknown. */
int64_t addChainFrames(int64_t total, int64_t frames) {
  int64_t sum = 0;
  if (total < 0 || frames < 0 || __builtin_add_overflow(total, frames, &sum)) return -1;
  return sum;
}

/* Opens every segment once to learn its length, then the first to read.
 * A segment that does not open ends the file before it (a cut link, one
 * whose headers are damaged), so the ones before it still play; the first
 * must open. Takes over the survey's segments. */
bool openChain(AudioSource *source, HANDLE file, ChainSurvey *survey) {
  if (!openDiskView(&source->view, file, 0, viewToFileEnd)) return false;
  source->file = file;
  source->ownsFile = true;
  source->chained = true;
  source->segments = survey->segments;
  source->segmentCount = survey->count;
  survey->segments = nullptr;
  int32_t outputRate = 0;
  int64_t total = 0;
  for (int32_t i = 0; i < source->segmentCount; ++i) {
    SourceLinkInfo first = {};
    int64_t frames = -1;
    if (openSegment(source, i)) {
      first = source->operations->linkInfo(source->state, 0);
      frames = source->operations->linkFrames(source->state, -1);
    }
    closeSegment(source);
    if (!first.present || first.rate <= 0) {
      source->segmentCount = i;
      break;
    }
    if (i == 0) outputRate = first.rate;
    total = addChainFrames(total, frames < 0 ? -1 : framesAtRate(frames, first.rate, outputRate));
  }
  source->chainFrames = total;
  source->linkBase = 0;
  return source->segmentCount > 0 && openSegment(source, 0);
}

/* A pipe: split as it is read, so no length is known. */
bool openPipe(AudioSource *source, HANDLE file) {
  source->pages = openPageStream(file);
  if (source->pages == nullptr) return false;
  source->file = file;
  source->ownsFile = true;
  source->chained = true;
  source->chainFrames = -1;
  return openSegment(source, 0);
}

/* Whether the library of a file of one segment finds it from the file's
 * start by itself: libvorbisfile looks for the first page in the first
 * 64 KiB (capture_search.h), libFLAC anywhere; opusfile needs it to end
 * there, so an Opus file is opened so only when it begins with its page. */
bool libraryFindsFirstPage(SourceCodec codec, int64_t firstPage) {
  if (firstPage == 0 || codec == sourceFlac) return true;
  return codec == sourceVorbis && firstPage < libraryFirstPageSearchBytes;
}

/* Leaves the source all zero again; the handle stays the caller's. */
void abandonOpen(AudioSource *source) {
  closeSegment(source);
  if (source->segments != nullptr) LocalFree(source->segments);
  if (source->pages != nullptr) closePageStream(source->pages);
  closeView(&source->view);
  source->segments = nullptr;
  source->pages = nullptr;
  source->chained = false;
  source->segmentCount = 0;
  source->ownsFile = false;
  source->file = nullptr;
}

} // namespace

bool openSource(AudioSource *source, HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) {
    if (openPipe(source, file)) return true;
    abandonOpen(source);
    return false;
  }
  ChainSurvey survey = {};
  if (!surveyCodecSegments(file, &survey)) return false;
  const ChainSegment *only = &survey.segments[0];
  if (survey.count == 1 && only->end == survey.fileBytes &&
      libraryFindsFirstPage(only->codec, survey.firstPage)) {
    /* The library reads the whole file, as it would alone. */
    bool opened = openDiskView(&source->view, file, 0, viewToFileEnd);
    if (opened && !openCodec(source, operationsOf(only->codec), only->serial, only->lastGranule)) {
      closeView(&source->view);
      opened = false;
    }
    if (opened) {
      source->file = file;
      source->ownsFile = true;
      source->seeksMayMislead = only->seeksMayMislead;
    }
    freeChainSurvey(&survey);
    return opened;
  }
  if (openChain(source, file, &survey)) return true;
  abandonOpen(source);
  return false;
}

SourceStep readSource(AudioSource *source, int32_t maxFrames) {
  if (!codecOpen(source)) {
    SourceStep ended = {};
    return ended;
  }
  SourceStep step = source->operations->read(source->state, maxFrames);
  /* At a segment's end the next one takes over in the same step. */
  while (source->chained && step.frames == 0 && nextSegment(source)) {
    source->linkBase += source->operations->linkCount(source->state);
    closeSegment(source);
    if (!openSegment(source, source->segment + 1)) return step;
    step = source->operations->read(source->state, maxFrames);
  }
  step.link += source->linkBase;
  return step;
}

int32_t sourceCurrentLink(AudioSource *source) {
  if (!codecOpen(source)) return source->linkBase;
  return source->linkBase + source->operations->currentLink(source->state);
}

SourceLinkInfo sourceLinkInfo(AudioSource *source, int32_t link) {
  if (!codecOpen(source)) {
    SourceLinkInfo none = {};
    return none;
  }
  /* Of a chain, only the segment being read is open: a link of an earlier
   * one is answered by its first link. */
  int32_t inSegment = link < 0 ? -1 : link - source->linkBase;
  if (link >= 0 && inSegment < 0) inSegment = 0;
  return source->operations->linkInfo(source->state, inSegment);
}

int32_t sourceLinkCount(AudioSource *source) {
  if (!codecOpen(source)) return source->linkBase > 0 ? source->linkBase : 1;
  return source->linkBase + source->operations->linkCount(source->state);
}

int64_t sourceLinkFrames(AudioSource *source, int32_t link) {
  if (source->chained || !codecOpen(source)) return -1;
  return source->operations->linkFrames(source->state, link);
}

SourceChannelOrder sourceChannelOrder(const AudioSource *source) {
  return source->operations != nullptr ? source->operations->channelOrder : vorbisChannelOrder;
}

int64_t sourceTotalFrames(AudioSource *source) {
  if (source->chained) return source->chainFrames;
  if (!codecOpen(source)) return -1;
  if (source->operations->sizedByDuration) return -1; /* a duration: sourceSeconds */
  return source->operations->linkFrames(source->state, -1);
}

double sourceSeconds(AudioSource *source) {
  if (!source->chained && codecOpen(source) && source->operations->sizedByDuration)
    return source->operations->seconds(source->state);
  int64_t frames = sourceTotalFrames(source);
  SourceLinkInfo first = sourceLinkInfo(source, 0);
  if (frames < 0 || !first.present || first.rate <= 0) return -1.0;
  return static_cast<double>(frames) / first.rate;
}

void closeSource(AudioSource *source) {
  closeCodec(source);
  if (source->segments != nullptr) LocalFree(source->segments);
  if (source->pages != nullptr) closePageStream(source->pages);
  source->segments = nullptr;
  source->pages = nullptr;
  closeView(&source->view);
  if (source->ownsFile) CloseHandle(source->file);
  source->operations = nullptr;
  source->ownsFile = false;
  source->file = nullptr;
}

bool sourceHasSiblings(AudioSource *source) {
  if (source->chained || !codecOpen(source)) return false;
  if (source->seeksMayMislead && !source->operations->landmarkTellsPlaces) return false;
  /* The siblings' libraries seek, as libvorbisfile's 32-bit tell allows. */
  int64_t bytes = viewLength(&source->view);
  if (!viewSeeks(&source->view) || bytes < 0 || bytes > vorbisTellLimit) return false;
  return source->operations->seekable(source->state);
}

bool openSiblingSource(AudioSource *sibling, const AudioSource *original,
                       const std::atomic<bool> *stopReads) {
  if (original->state == nullptr) return false;
  /* The file's size now bounds the sibling's view: its library's seeks
   * from the end and libFLAC's end-of-file test need no further query. */
  LARGE_INTEGER size;
  if (!GetFileSizeEx(original->file, &size) ||
      !openDiskView(&sibling->view, original->file, 0, size.QuadPart))
    return false;
  sibling->view.stopReads = stopReads;
  sibling->operations = original->operations;
  sibling->state = original->operations->openSibling(original->state, &sibling->view);
  if (sibling->state == nullptr) {
    sibling->operations = nullptr;
    closeView(&sibling->view);
    return false;
  }
  sibling->file = original->file;
  sibling->ownsFile = false;
  return true;
}

void setSourceStopFlag(AudioSource *sibling, const std::atomic<bool> *stopReads) {
  sibling->view.stopReads = stopReads;
}

bool seekSource(AudioSource *sibling, int64_t frame) {
  return codecOpen(sibling) && sibling->operations->seek(sibling->state, frame);
}

int64_t sourceFramePosition(AudioSource *sibling) {
  return codecOpen(sibling) ? sibling->operations->tell(sibling->state) : -1;
}

int64_t sourceLandmark(AudioSource *sibling) {
  return codecOpen(sibling) ? sibling->operations->landmark(sibling->state) : -1;
}
