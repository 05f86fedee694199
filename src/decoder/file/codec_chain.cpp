#include "decoder/file/codec_chain.h"

#include "decoder/file/file_view.h"

#include <string.h>

namespace {

/* Bytes asked of a pipe per read while splitting it. */
enum { readStepBytes = 65536 };

/* Bytes asked of a disk file per read while surveying it: the whole file
 * is read at every open, so in few requests. */
enum { surveyReadBytes = 4 * 65536 };

/* Bytes past the last page within which the next one must begin for the
 * survey to go on looking: a file that ends in a long stretch of something
 * else (zeros, another format) is not read to its end. What follows is
 * still the last segment's: its library meets it as it does today. */
enum { strayBytesLimit = 1 << 20 };

/* The most bytes a pipe's pages may take while a link's codec is not
 * settled (its first pages, of every stream); a link that needs more is
 * taken for one of no known codec. */
enum { unsettledBytesLimit = 1 << 20 };

SourceCodec codecOfFirstPacket(const unsigned char *packet, long bytes) {
  if (bytes >= 7 && memcmp(packet, "\x01vorbis", 7) == 0) return sourceVorbis;
  if (bytes >= 8 && memcmp(packet, "OpusHead", 8) == 0) return sourceOpus;
  if (bytes >= 5 && memcmp(packet,
                           "\x7F"
                           "FLAC",
                           5) == 0)
    return sourceFlac;
  return sourceNone;
}

bool serialIn(uint32_t serial, const uint32_t *serials, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (serials[i] == serial) return true;
  return false;
}

/* Feeds one page found at `at`. True when the page settles the link that
 * began with the pages before it: it is the link's first page that begins
 * no stream, and tracker's link fields describe the link. */
bool trackPage(LinkTracker *tracker, const ogg_page *page, int64_t at) {
  bool startsStream = ogg_page_bos(page) != 0;
  bool settles = !startsStream && tracker->linkUnsettled;
  if (startsStream && !tracker->inStartGroup) {
    /* A new link: its streams begin on the pages in a row from here. */
    memcpy(tracker->previousSerials, tracker->serials, sizeof tracker->serials);
    tracker->previousCount = tracker->serialCount;
    tracker->serialCount = 0;
    tracker->linkUnsettled = true;
    tracker->linkStart = at;
    tracker->linkCodec = sourceNone;
    tracker->linkSerial = 0;
    tracker->sharesSerial = false;
  }
  if (startsStream) {
    uint32_t serial = static_cast<uint32_t>(ogg_page_serialno(page));
    if (serialIn(serial, tracker->previousSerials, tracker->previousCount))
      tracker->sharesSerial = true;
    if (tracker->serialCount < trackedSerials) tracker->serials[tracker->serialCount++] = serial;
    SourceCodec codec = codecOfFirstPacket(page->body, page->body_len);
    if (tracker->linkCodec == sourceNone && codec != sourceNone) {
      tracker->linkCodec = codec;
      tracker->linkSerial = serial;
    }
  }
  tracker->inStartGroup = startsStream;
  if (settles) tracker->linkUnsettled = false;
  return settles;
}

/* Whether a settled link begins a segment of its own after a segment of
 * `current` (sourceNone: none yet). */
bool startsSegment(const LinkTracker *tracker, SourceCodec current) {
  return current == sourceNone || tracker->linkCodec != current ||
         tracker->linkCodec == sourceFlac || tracker->sharesSerial;
}

/* A block of newBytes holding the first keptBytes of block (which may be
 * null), which is freed; null when memory is short, and block is kept. */
void *grownBlock(void *block, SIZE_T keptBytes, SIZE_T newBytes) {
  void *grown = LocalAlloc(LMEM_FIXED, newBytes);
  if (grown == nullptr) return nullptr;
  if (block != nullptr) {
    memcpy(grown, block, keptBytes);
    LocalFree(block);
  }
  return grown;
}

/* The survey's only reads of the file: up to `bytes` from file offset `at`,
 * at an offset as every view reads (file_view.h), the bytes before the
 * first one that cannot be read; 0 at the end of the file or at an
 * unreadable byte. */
int32_t readSurveyBytes(HANDLE file, int64_t at, char *destination, int32_t bytes) {
  return static_cast<int32_t>(readFileAt(file, at, destination, static_cast<DWORD>(bytes)));
}

/* What the survey has seen of the stream a segment's library reads, in the
 * link being surveyed. */
struct StreamOrder {
  int64_t lastGranule; /* the last granule position set on one of its pages; -1: none */
  bool ended;          /* a page of it has ended the stream */
};

/* Feeds the next page of that stream; true when the page shows that a
 * seek may not land where a linear decode stands (ChainSegment). */
bool misleadsSeeks(StreamOrder *order, const ogg_page *page) {
  bool misleads = order->ended;
  const int64_t granule = ogg_page_granulepos(page);
  if (granule >= 0) {
    if (order->lastGranule >= 0 && granule < order->lastGranule) misleads = true;
    order->lastGranule = granule;
  }
  if (ogg_page_eos(page)) order->ended = true;
  return misleads;
}

/* Whether the capture pattern begins anywhere in the page past its own
 * first byte: in its header's fields or its body. */
bool holdsCapturePattern(const ogg_page *page) {
  static const unsigned char capture[4] = {'O', 'g', 'g', 'S'};
  const unsigned char *parts[2] = {page->header + 1, page->body};
  const long lengths[2] = {page->header_len - 1, page->body_len};
  for (int part = 0; part < 2; ++part) {
    const unsigned char *at = parts[part];
    long left = lengths[part];
    while (left >= 4) {
      const void *found = memchr(at, capture[0], static_cast<size_t>(left - 3));
      if (found == nullptr) break;
      const unsigned char *candidate = static_cast<const unsigned char *>(found);
      if (memcmp(candidate, capture, 4) == 0) return true;
      left -= candidate + 1 - at;
      at = candidate + 1;
    }
  }
  return false;
}

/* Room for one more segment; false at chainMaxSegments or when memory is
 * short. */
bool growSegments(ChainSurvey *survey) {
  if (survey->count < survey->capacity) return true;
  if (survey->capacity >= chainMaxSegments) return false;
  int32_t capacity = survey->capacity == 0 ? 4 : survey->capacity * 2;
  if (capacity > chainMaxSegments) capacity = chainMaxSegments;
  void *grown =
      grownBlock(survey->segments, static_cast<SIZE_T>(survey->count) * sizeof(ChainSegment),
                 static_cast<SIZE_T>(capacity) * sizeof(ChainSegment));
  if (grown == nullptr) return false;
  survey->segments = static_cast<ChainSegment *>(grown);
  survey->capacity = capacity;
  return true;
}

/* A settled link in the survey: a new segment, or more of the last one.
 * False when the survey ends there (a link of no known codec, or no room). */
bool surveyLink(ChainSurvey *survey, const LinkTracker *tracker) {
  SourceCodec current = survey->count > 0 ? survey->segments[survey->count - 1].codec : sourceNone;
  if (!startsSegment(tracker, current)) return true;
  if (survey->count > 0) survey->segments[survey->count - 1].end = tracker->linkStart;
  if (tracker->linkCodec == sourceNone || !growSegments(survey)) return false;
  ChainSegment *segment = &survey->segments[survey->count++];
  segment->start = tracker->linkStart;
  segment->end = tracker->linkStart;
  segment->codec = tracker->linkCodec;
  segment->serial = tracker->linkSerial;
  segment->lastGranule = -1;
  segment->seeksMayMislead = false;
  return true;
}

/* Makes room in a page stream's buffer for `bytes` more. */
bool roomInHeld(PageStream *stream, int32_t bytes) {
  if (stream->handedOut > 0 && stream->heldBytes + bytes > stream->heldCapacity) {
    /* What was handed out is not needed again. */
    memmove(stream->held, stream->held + stream->handedOut, stream->heldBytes - stream->handedOut);
    stream->heldBytes -= stream->handedOut;
    if (stream->segmentEnd >= 0) stream->segmentEnd -= stream->handedOut;
    stream->segmentStart =
        stream->segmentStart >= stream->handedOut ? stream->segmentStart - stream->handedOut : -1;
    if (stream->tracker.linkUnsettled) stream->tracker.linkStart -= stream->handedOut;
    stream->handedOut = 0;
  }
  if (stream->heldBytes + bytes <= stream->heldCapacity) return true;
  int32_t capacity = stream->heldCapacity == 0 ? readStepBytes : stream->heldCapacity;
  while (capacity < stream->heldBytes + bytes) capacity *= 2;
  void *grown = grownBlock(stream->held, static_cast<SIZE_T>(stream->heldBytes),
                           static_cast<SIZE_T>(capacity));
  if (grown == nullptr) return false;
  stream->held = static_cast<unsigned char *>(grown);
  stream->heldCapacity = capacity;
  return true;
}

/* The end of a link whose codec never settled is the end of the stream. */
void settleAtEnd(PageStream *stream) {
  if (!stream->tracker.linkUnsettled) return;
  stream->tracker.linkUnsettled = false;
  if (stream->codec == sourceNone || startsSegment(&stream->tracker, stream->codec)) {
    stream->segmentEnd = static_cast<int32_t>(stream->tracker.linkStart);
    stream->nextCodec = stream->tracker.linkCodec;
    stream->nextSerial = stream->tracker.linkSerial;
  }
}

/* Reads the next page of the pipe into held; false at the end of the pipe
 * (or when memory is short, which ends it too). */
bool pullPage(PageStream *stream) {
  for (;;) {
    ogg_page page;
    long result = ogg_sync_pageseek(&stream->sync, &page);
    if (result < 0) {
      /* Before the first page: bytes in front of it, passed over up to the
       * bound. */
      bool beforeFirstPage = stream->heldBytes == 0 && stream->codec == sourceNone;
      if (beforeFirstPage) stream->skippedBytes -= result;
      if (beforeFirstPage && stream->skippedBytes >= firstPageSearchBytes) return false;
      continue;
    }
    if (result == 0) {
      char *buffer = ogg_sync_buffer(&stream->sync, readStepBytes);
      DWORD got = 0;
      /* A failed read gives what it got, usually 0: the end of the pipe. */
      if (buffer != nullptr) ReadFile(stream->file, buffer, readStepBytes, &got, nullptr);
      if (got == 0) return false;
      ogg_sync_wrote(&stream->sync, static_cast<long>(got));
      continue;
    }
    int32_t bytes = static_cast<int32_t>(page.header_len + page.body_len);
    if (!roomInHeld(stream, bytes)) return false;
    int32_t at = stream->heldBytes;
    memcpy(stream->held + at, page.header, page.header_len);
    memcpy(stream->held + at + page.header_len, page.body, page.body_len);
    stream->heldBytes += bytes;
    if (trackPage(&stream->tracker, &page, at) &&
        (stream->codec == sourceNone || startsSegment(&stream->tracker, stream->codec))) {
      stream->segmentEnd = static_cast<int32_t>(stream->tracker.linkStart);
      stream->nextCodec = stream->tracker.linkCodec;
      stream->nextSerial = stream->tracker.linkSerial;
    }
    if (stream->tracker.linkUnsettled &&
        stream->heldBytes - stream->tracker.linkStart > unsettledBytesLimit) {
      /* Its codec is taken as unknown: the stream ends at the link. */
      stream->tracker.linkCodec = sourceNone;
      settleAtEnd(stream);
    }
    return true;
  }
}

/* Bytes of held that the segment being read may have now. */
int32_t handable(const PageStream *stream) {
  int32_t limit = stream->heldBytes;
  if (stream->segmentEnd >= 0)
    limit = stream->segmentEnd;
  else if (stream->tracker.linkUnsettled)
    limit = static_cast<int32_t>(stream->tracker.linkStart);
  return limit - stream->handedOut;
}

} // namespace

bool surveyCodecSegments(HANDLE file, ChainSurvey *survey) {
  ChainSurvey found = {};
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  found.fileBytes = size.QuadPart;
  found.firstPage = -1;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  LinkTracker tracker = {};
  StreamOrder order = {-1, false};
  int64_t at = 0;          /* file offset of the next byte the page finder looks at */
  int64_t readTo = 0;      /* file offset of the next byte to read */
  int64_t lastPageEnd = 0; /* where the last page found ends */
  bool going = true;
  while (going) {
    ogg_page page;
    long result = ogg_sync_pageseek(&sync, &page);
    if (result < 0) {
      /* Bytes that begin no page (or a page whose checksum fails): passed
       * over up to the next capture pattern, within the bound. */
      at -= result;
      int64_t limit = found.firstPage < 0 ? static_cast<int64_t>(firstPageSearchBytes)
                                          : lastPageEnd + strayBytesLimit;
      if (at >= limit) break;
      continue;
    }
    if (result == 0) {
      char *buffer = ogg_sync_buffer(&sync, surveyReadBytes);
      int32_t got = buffer != nullptr ? readSurveyBytes(file, readTo, buffer, surveyReadBytes) : 0;
      /* Unreadable bytes end the survey as the end of the file does; the
       * library that reads there meets them itself. */
      if (got == 0) break;
      readTo += got;
      ogg_sync_wrote(&sync, static_cast<long>(got));
      continue;
    }
    int64_t pageStart = at;
    at += result;
    /* A page of a later version of the format: libogg's stream reader
     * refuses it, so the libraries pass it over whole. */
    if (ogg_page_version(&page) != 0) continue;
    if (found.firstPage < 0) found.firstPage = pageStart;
    if (trackPage(&tracker, &page, pageStart)) {
      going = surveyLink(&found, &tracker);
      order = StreamOrder{-1, false};
    }
    if (going && !tracker.linkUnsettled && found.count > 0) {
      ChainSegment *segment = &found.segments[found.count - 1];
      if (static_cast<uint32_t>(ogg_page_serialno(&page)) == tracker.linkSerial) {
        if (misleadsSeeks(&order, &page)) segment->seeksMayMislead = true;
        if (ogg_page_granulepos(&page) >= 0) segment->lastGranule = ogg_page_granulepos(&page);
      }
      /* A seek looks for the capture pattern from wherever it lands, and
       * libFLAC's landmark (a frame number) cannot tell a page it finds
       * inside another page from the one a linear decode reads. */
      if (segment->codec == sourceFlac && holdsCapturePattern(&page))
        segment->seeksMayMislead = true;
    }
    lastPageEnd = at;
  }
  /* A link whose first pages end the file: only its codec can be told. */
  if (going && tracker.linkUnsettled) surveyLink(&found, &tracker);
  ogg_sync_clear(&sync);
  if (found.count > 0 && going) found.segments[found.count - 1].end = found.fileBytes;
  if (found.count == 0 || found.segments[0].start != found.firstPage) {
    freeChainSurvey(&found);
    return false;
  }
  *survey = found;
  return true;
}

void freeChainSurvey(ChainSurvey *survey) {
  if (survey->segments != nullptr) LocalFree(survey->segments);
  survey->segments = nullptr;
  survey->count = 0;
  survey->capacity = 0;
}

PageStream *openPageStream(HANDLE file) {
  PageStream *stream = static_cast<PageStream *>(LocalAlloc(LMEM_ZEROINIT, sizeof(PageStream)));
  if (stream == nullptr) return nullptr;
  stream->file = file;
  stream->segmentEnd = -1;
  ogg_sync_init(&stream->sync);
  /* Up to the first link's settled codec: the first segment "ends" where
   * it begins, and advancing moves onto it. */
  while (stream->segmentEnd < 0) {
    if (!pullPage(stream)) {
      stream->fileEnded = true;
      settleAtEnd(stream);
      break;
    }
  }
  if (stream->segmentEnd != 0 || !advancePageStream(stream)) {
    closePageStream(stream);
    return nullptr;
  }
  return stream;
}

int32_t readPageStream(PageStream *stream, void *destination, int32_t bytes) {
  if (bytes <= 0) return 0;
  while (handable(stream) == 0) {
    if (stream->segmentEnd >= 0 || stream->fileEnded) return 0;
    if (!pullPage(stream)) {
      stream->fileEnded = true;
      settleAtEnd(stream);
    }
  }
  int32_t available = handable(stream);
  int32_t amount = available < bytes ? available : bytes;
  memcpy(destination, stream->held + stream->handedOut, amount);
  stream->handedOut += amount;
  return amount;
}

bool advancePageStream(PageStream *stream) {
  if (stream->segmentEnd < 0 || stream->nextCodec == sourceNone) return false;
  /* Whatever the last library left of its segment is passed over. */
  stream->handedOut = stream->segmentEnd;
  stream->segmentStart = stream->segmentEnd;
  stream->segmentEnd = -1;
  stream->codec = stream->nextCodec;
  stream->serial = stream->nextSerial;
  return true;
}

bool rewindPageStream(PageStream *stream) {
  if (stream->segmentStart < 0) return false;
  stream->handedOut = stream->segmentStart;
  return true;
}

void closePageStream(PageStream *stream) {
  ogg_sync_clear(&stream->sync);
  if (stream->held != nullptr) LocalFree(stream->held);
  LocalFree(stream);
}
