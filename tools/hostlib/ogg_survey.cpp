#include "ogg_survey.h"

#include "input_file.h"
#include "large_files.h"

#include <string.h>

#include <vector>

namespace {

enum {
  pageHeaderBytes = 27, /* up to and including the segment count */
  flagsOffset = 5,
  segmentCountOffset = 26,
  continuedPacketFlag = 0x01, /* the page begins inside a packet of the last */
  beginningOfStreamFlag = 0x02,
  endOfStreamFlag = 0x04,
  checksumOffset = 22, /* the page's CRC in its header */
  captureBytes = 4,    /* "OggS" */
  largestPageBytes = pageHeaderBytes + 255 + 255 * 255,
  identificationBytes = 30,  /* a Vorbis identification header, framing bit included */
  opusHeadFixedBytes = 19,   /* OpusHead up to its channel mapping family */
  opusHeaderPacketCount = 2, /* OpusHead, OpusTags */
  highestOpusVersion = 15,   /* the library reads versions 0 to 15 of the header */
  flacFrameSyncByte = 0xFF,  /* the first byte of every FLAC frame */
  /* The module takes the first page that begins less than this far from
   * the start, whatever stands before it. */
  searchWindowBytes = 1 << 20
};

uint32_t little32(const unsigned char *bytes) {
  return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
         ((uint32_t)bytes[3] << 24);
}

/* Ogg's page checksum: CRC-32 with the polynomial 0x04C11DB7, most
 * significant bit first, starting from 0, over the page with its checksum
 * field taken as zeros. */
struct ChecksumTable {
  /* entries[0][b]: the CRC of byte b; entries[k][b]: the same followed by
   * k zero bytes, so that four bytes are taken in one step. */
  uint32_t entries[4][256];
};

ChecksumTable makeChecksumTable() {
  ChecksumTable table;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
    table.entries[0][i] = value;
  }
  for (int k = 1; k < 4; ++k)
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t previous = table.entries[k - 1][i];
      table.entries[k][i] = (previous << 8) ^ table.entries[0][previous >> 24];
    }
  return table;
}

uint32_t pageChecksum(const unsigned char *page, size_t bytes) {
  /* Made once, by whichever thread comes first (several decode at once). */
  static const ChecksumTable checksumTable = makeChecksumTable();
  const uint32_t(*table)[256] = checksumTable.entries;
  uint32_t crc = 0;
  /* The header a byte at a time, its checksum field as zeros... */
  size_t i = 0;
  const size_t header = bytes < pageHeaderBytes ? bytes : (size_t)pageHeaderBytes;
  for (; i < header; ++i) {
    unsigned char byte = (i >= checksumOffset && i < checksumOffset + 4) ? 0 : page[i];
    crc = (crc << 8) ^ table[0][((crc >> 24) ^ byte) & 0xFF];
  }
  /* ...and the rest four bytes a step: the survey reads every page of a
   * file before it is decoded, on the decode's own thread. */
  for (; i + 4 <= bytes; i += 4) {
    crc ^= ((uint32_t)page[i] << 24) | ((uint32_t)page[i + 1] << 16) |
           ((uint32_t)page[i + 2] << 8) | page[i + 3];
    crc = table[3][crc >> 24] ^ table[2][(crc >> 16) & 0xFF] ^ table[1][(crc >> 8) & 0xFF] ^
          table[0][crc & 0xFF];
  }
  for (; i < bytes; ++i) crc = (crc << 8) ^ table[0][((crc >> 24) ^ page[i]) & 0xFF];
  return crc;
}

/* Where each logical stream of the current link has got to. */
struct StreamPosition {
  uint32_t serial;       /* the stream's serial number, from its pages */
  uint32_t nextSequence; /* the page sequence number its next page should have */
  OggContent content;    /* from its first packet; oggOtherCodec for a stream first seen past
                            its beginning-of-stream page */
  bool decoded;          /* the stream the module decodes in this link */
  int64_t packetsBegun;  /* packets that have begun on its pages, counted until its audio begins */
  bool audioBegun;       /* a page on which an audio packet begins has been seen */
  bool ended;            /* its end-of-stream page has been seen */
};

/* Where stream serial has got to; null when the stream has not been seen. */
StreamPosition *positionOf(std::vector<StreamPosition> *streams, uint32_t serial) {
  for (StreamPosition &stream : *streams)
    if (stream.serial == serial) return &stream;
  return nullptr;
}

/* The offset of the next "OggS" that begins at or after from and less than
 * window bytes past it; -1 when there is none. */
int64_t findCapture(FILE *file, int64_t from, int64_t window) {
  std::vector<unsigned char> bytes((size_t)window + captureBytes - 1);
  if (!seekFileTo(file, from)) return -1;
  size_t got = fread(bytes.data(), 1, bytes.size(), file);
  for (size_t i = 0; i + captureBytes <= got; ++i)
    if (memcmp(bytes.data() + i, "OggS", captureBytes) == 0) return from + (int64_t)i;
  return -1;
}

OggContent codecOfFirstPacket(const unsigned char *packet, size_t bytes) {
  struct Signature {
    const char *start;
    size_t length;
    OggContent content;
  };
  static const Signature signatures[] = {
      {"\x01vorbis", 7, oggVorbis},
      {"OpusHead", 8, oggOpus},
      {"\x7F"
       "FLAC",
       5, oggFlac},
      {"Speex   ", 8, oggSpeex},
      {"\x80theora", 7, oggTheora},
      {"fishead\0", 8, oggSkeleton},
  };
  for (const Signature &signature : signatures)
    if (bytes >= signature.length && memcmp(packet, signature.start, signature.length) == 0)
      return signature.content;
  return oggOtherCodec;
}

VorbisIdentification readIdentification(const unsigned char *packet, size_t bytes) {
  VorbisIdentification identification;
  if (bytes < identificationBytes || memcmp(packet, "\x01vorbis", 7) != 0) return identification;
  identification.present = true;
  identification.channels = packet[11];
  identification.sampleRate = static_cast<int32_t>(little32(packet + 12));
  identification.nominalBitrate = static_cast<int32_t>(little32(packet + 20));
  return identification;
}

OpusIdentification readOpusHead(const unsigned char *packet, size_t bytes) {
  OpusIdentification head;
  if (bytes < opusHeadFixedBytes || memcmp(packet, "OpusHead", 8) != 0) return head;
  head.present = true;
  head.version = packet[8];
  head.channels = packet[9];
  head.preSkip = packet[10] | (packet[11] << 8);
  head.mappingFamily = packet[18];
  return head;
}

/* Is the packet of the stream's codec that begins with firstByte, the
 * index-th of its stream, a header (not audio)? Vorbis headers are of odd
 * packet types, audio packets even; Opus has two headers; FLAC's headers
 * are its mapping packet and metadata blocks, whose first byte is never
 * that of a frame's sync code. */
bool isHeaderPacket(OggContent content, int64_t index, unsigned char firstByte) {
  switch (content) {
  case oggVorbis: return (firstByte & 1) != 0;
  case oggOpus: return index < opusHeaderPacketCount;
  case oggFlac: return index == 0 || firstByte != flacFrameSyncByte;
  default: return false;
  }
}

/* Does an audio packet of the stream begin on this page (header, with its
 * lacing values and body)? Counts the packets that begin on it. */
bool audioBeginsOnPage(StreamPosition *stream, const unsigned char *header,
                       const unsigned char *body) {
  const int segments = header[segmentCountOffset];
  bool packetBegins = (header[flagsOffset] & continuedPacketFlag) == 0;
  size_t offset = 0;
  for (int i = 0; i < segments; ++i) {
    const int lacing = header[pageHeaderBytes + i];
    if (packetBegins) {
      /* An empty packet is neither. */
      bool audio =
          lacing > 0 && !isHeaderPacket(stream->content, stream->packetsBegun, body[offset]);
      ++stream->packetsBegun;
      if (audio) return true;
    }
    offset += (size_t)lacing;
    /* A lacing value under 255 ends a packet; the next begins after it. */
    packetBegins = lacing < 255;
  }
  return false;
}

/* What the page headers say of one link's length: its decoded stream. */
struct LinkLength {
  bool known = false;  /* the link's decoded stream was found and its rate read */
  int64_t rate = 0;    /* its sample rate in Hz */
  int64_t preSkip = 0; /* frames at its start that are not delivered (Opus) */
  int64_t lastGranule = -1;
};

/* The decoded stream's rate and pre-skip from its first packet; false when
 * the packet is too short to say. */
bool readLinkRate(OggContent content, const unsigned char *packet, size_t bytes, LinkLength *link) {
  /* The FLAC-in-Ogg mapping's header (13 bytes), then STREAMINFO's block
   * header (4), its block sizes and frame sizes (10), then the rate's 20
   * bits. */
  const size_t flacRateOffset = 13 + 4 + 10;
  const int64_t opusDecodeRate = 48000;
  switch (content) {
  case oggVorbis:
    if (bytes < identificationBytes) return false;
    link->rate = little32(packet + 12);
    return link->rate > 0;
  case oggOpus:
    if (bytes < 12) return false;
    link->rate = opusDecodeRate;
    link->preSkip = packet[10] | (packet[11] << 8);
    return true;
  case oggFlac:
    if (bytes < flacRateOffset + 3) return false;
    link->rate = (packet[flacRateOffset] << 12) | (packet[flacRateOffset + 1] << 4) |
                 (packet[flacRateOffset + 2] >> 4);
    return link->rate > 0;
  default: return false;
  }
}

/* Adds a finished link to survey->chainFrames (which starts at 0). */
void addLinkLength(OggSurvey *survey, const LinkLength &link, int64_t *firstRate) {
  if (survey->chainFrames < 0) return;
  if (!link.known || link.lastGranule < link.preSkip) {
    survey->chainFrames = -1;
    return;
  }
  int64_t frames = link.lastGranule - link.preSkip;
  if (*firstRate == 0) *firstRate = link.rate;
  /* round(frames x firstRate / rate), halves up, as the module's resampler. */
  int64_t whole = frames / link.rate, rest = frames % link.rate;
  survey->chainFrames += whole * *firstRate + (2 * rest * *firstRate + link.rate) / (2 * link.rate);
}

} // namespace

bool surveyOggFile(FILE *file, OggSurvey *survey) {
  *survey = OggSurvey();
  survey->fileBytes = sizeOfFile(file);
  if (survey->fileBytes < 0) return false;
  int64_t at = findCapture(file, 0, searchWindowBytes);
  if (at < 0) return true;      /* not Ogg */
  survey->content = oggDamaged; /* until a first page says more */
  bool previousWasStart = false;
  bool firstPage = true;
  std::vector<unsigned char> page(largestPageBytes);
  /* The streams of the link being read, and whether one of them is decoded. */
  std::vector<StreamPosition> streams;
  bool linkDecoded = false;
  /* Once a link's beginning-of-stream pages are all read: a link after the
   * first with nothing the module decodes is where its audio stops. */
  LinkLength link;
  int64_t firstRate = 0;
  survey->chainFrames = 0;
  auto endOfLinkStart = [&]() {
    if (linkDecoded || survey->links < 2 || survey->unplayableLink != 0 || streams.empty()) return;
    survey->unplayableLink = survey->links;
    survey->unplayableContent = streams.front().content;
  };
  while (at >= 0 && at < survey->fileBytes) {
    unsigned char *header = page.data();
    if (at + pageHeaderBytes > survey->fileBytes) {
      /* Too short for a page header: the start of a page cut off, or
       * bytes after the pages that are no page at all. */
      size_t left = (size_t)(survey->fileBytes - at);
      survey->endsInsidePage = seekFileTo(file, at) && fread(header, 1, left, file) == left &&
                               memcmp(header, "OggS", left < 4 ? left : 4) == 0;
      break;
    }
    if (!seekFileTo(file, at) || fread(header, 1, pageHeaderBytes, file) != pageHeaderBytes ||
        memcmp(header, "OggS", 4) != 0) {
      at = findCapture(file, at + 1, searchWindowBytes); /* damage: look for the next page */
      continue;
    }
    int segments = header[segmentCountOffset];
    if (fread(header + pageHeaderBytes, 1, (size_t)segments, file) != (size_t)segments) {
      survey->endsInsidePage = true;
      break;
    }
    size_t bodyBytes = 0;
    for (int i = 0; i < segments; ++i) bodyBytes += header[pageHeaderBytes + i];
    size_t pageBytes = pageHeaderBytes + (size_t)segments + bodyBytes;
    unsigned char *body = header + pageHeaderBytes + segments;
    if (fread(body, 1, bodyBytes, file) != bodyBytes) {
      ++survey->pages;
      survey->endsInsidePage = true;
      break;
    }
    bool start = (header[flagsOffset] & beginningOfStreamFlag) != 0;
    uint32_t serial = little32(header + 14), sequence = little32(header + 18);
    StreamPosition *stream = positionOf(&streams, serial);
    if (pageChecksum(header, pageBytes) != little32(header + checksumOffset)) {
      /* A damaged page: its header is taken for true only where it fits
       * its stream's sequence; otherwise the capture may be no page at
       * all, and the search goes on from the next byte. */
      if (stream == nullptr || stream->nextSequence != sequence) {
        ++survey->badChecksumPages;
        at = findCapture(file, at + 1, searchWindowBytes);
        continue;
      }
      if (stream->decoded) ++survey->badChecksumPages;
      stream->nextSequence = sequence + 1;
      at += (int64_t)pageBytes;
      continue;
    }
    ++survey->pages;
    if (firstPage) {
      /* A stream begins with a page of version 0 that says so. */
      if (header[4] != 0 || !start) return true; /* content stays oggDamaged */
      firstPage = false;
    }
    if (start && !previousWasStart) {
      /* A new link: the streams of the last are over (a serial number may
       * come again). */
      if (survey->links > 0) addLinkLength(survey, link, &firstRate);
      link = LinkLength();
      ++survey->links;
      streams.clear();
      stream = nullptr;
      linkDecoded = false;
    }
    if (!start && previousWasStart) endOfLinkStart();
    if (stream == nullptr) {
      OggContent content = start ? codecOfFirstPacket(body, bodyBytes) : oggOtherCodec;
      bool decoded = start && !linkDecoded && moduleOpensContent(content);
      streams.push_back(StreamPosition{serial, sequence + 1, content, decoded, 0, false, false});
      stream = &streams.back();
      linkDecoded = linkDecoded || decoded;
      if (decoded) link.known = readLinkRate(content, body, bodyBytes, &link);
      if (survey->links == 1 && start) {
        if (streams.size() == 1) {
          survey->firstStreamContent = content;
          survey->content = content;
        }
        ++survey->firstLinkStreams;
        if (decoded) {
          survey->content = content;
          if (content == oggVorbis) survey->identification = readIdentification(body, bodyBytes);
          if (content == oggOpus) survey->opus = readOpusHead(body, bodyBytes);
        }
      }
    } else {
      if (sequence > stream->nextSequence && stream->decoded)
        survey->missingPages += sequence - stream->nextSequence;
      stream->nextSequence = sequence + 1;
    }
    if (stream->decoded) {
      if ((header[flagsOffset] & endOfStreamFlag) != 0) stream->ended = true;
      /* A granule position of all ones: no packet ends on the page. */
      int64_t granule = static_cast<int64_t>(little32(header + 6)) |
                        (static_cast<int64_t>(little32(header + 10)) << 32);
      if (granule != -1) {
        if (survey->links == 1) survey->lastGranule = granule;
        if (granule >= 0) link.lastGranule = granule;
      }
      if (!stream->audioBegun && audioBeginsOnPage(stream, header, body)) stream->audioBegun = true;
      if (stream->audioBegun)
        survey->audioBytes += (int64_t)pageBytes;
      else
        survey->headerBytes += (int64_t)pageBytes;
    } else {
      survey->otherStreamBytes += (int64_t)pageBytes;
    }
    previousWasStart = start;
    at += (int64_t)pageBytes;
  }
  if (previousWasStart) endOfLinkStart();
  if (survey->links > 0)
    addLinkLength(survey, link, &firstRate);
  else
    survey->chainFrames = -1;
  for (const StreamPosition &stream : streams)
    if (stream.decoded) survey->audioEnds = stream.ended;
  return true;
}

std::string oggDamageText(const OggSurvey &survey) {
  if (!moduleOpensContent(survey.content)) return std::string();
  std::string text;
  auto add = [&text](const std::string &cause) { text += (text.empty() ? "" : "; ") + cause; };
  /* A last link that the module does not play is told as such, not as a
   * stream cut short. */
  if (survey.endsInsidePage || (!survey.audioEnds && survey.unplayableLink == 0))
    add(std::string("the file is truncated: ") +
        (survey.endsInsidePage ? "it ends inside a page"
                               : "its last page does not end the stream") +
        ", so the audio stops short of its end");
  if (survey.missingPages > 0)
    add("the stream has holes: " + std::to_string(survey.missingPages) +
        (survey.missingPages == 1 ? " page is" : " pages are") +
        " missing, and their audio with them");
  if (survey.badChecksumPages > 0)
    add(std::to_string(survey.badChecksumPages) +
        (survey.badChecksumPages == 1 ? " page fails its" : " pages fail their") +
        " checksum (damaged), and the decoder skips their audio");
  if (survey.unplayableLink > 0)
    add("link " + std::to_string(survey.unplayableLink) + " of " + std::to_string(survey.links) +
        " is " + oggContentText(survey.unplayableContent) +
        ", which the module does not decode, so the audio ends where that link begins");
  return text;
}

std::string oggDamageOfPath(const std::string &path) {
  OggSurvey survey;
  if (!surveyOggPath(path, &survey)) return std::string();
  return oggDamageText(survey);
}

bool surveyOggPath(const std::string &path, OggSurvey *survey) {
  *survey = OggSurvey();
  /* Standard input is no file to look back into. */
  if (isStandardStream(path)) return false;
  FileIdentity identity;
  std::string error;
  FILE *file = openInputFile(path, &identity, &error);
  if (file == nullptr) return false;
  bool ok = surveyOggFile(file, survey);
  fclose(file);
  return ok;
}

OggRefusal oggRefusalOf(const OggSurvey &survey) {
  OggRefusal refusal;
  const OpusIdentification &opus = survey.opus;
  if (survey.content == oggOpus && opus.present && opus.version > highestOpusVersion) {
    refusal.what = "Ogg Opus of version " + std::to_string(opus.version);
    refusal.otherFormat = true;
    return refusal;
  }
  if (survey.content == oggOpus && opus.present && opus.mappingFamily != 0 &&
      opus.mappingFamily != 1) {
    refusal.what = "Ogg Opus of channel mapping family " + std::to_string(opus.mappingFamily);
    refusal.otherFormat = true;
    return refusal;
  }
  if (survey.firstStreamContent != survey.content && survey.firstLinkStreams > 1) {
    /* Audio beside a video or another stream: the file is named by its
     * first stream, as its players name it. */
    refusal.what = oggContentText(survey.firstStreamContent);
    return refusal;
  }
  refusal.what = oggContentText(survey.content);
  refusal.damaged = moduleOpensContent(survey.content);
  refusal.otherFormat =
      !refusal.damaged && survey.content != oggNotOgg && survey.content != oggDamaged;
  return refusal;
}

bool moduleOpensContent(OggContent content) {
  return content == oggVorbis || content == oggOpus || content == oggFlac;
}

const char *oggContentText(OggContent content) {
  switch (content) {
  case oggVorbis: return "Ogg Vorbis";
  case oggOpus: return "Ogg Opus";
  case oggFlac: return "FLAC in Ogg";
  case oggSpeex: return "Ogg Speex";
  case oggTheora: return "Ogg Theora";
  case oggSkeleton: return "Ogg Skeleton";
  case oggOtherCodec: return "Ogg with another codec";
  case oggDamaged: return "a damaged Ogg file";
  default: return "not an Ogg file";
  }
}
