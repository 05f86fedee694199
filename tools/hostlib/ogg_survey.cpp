#include "ogg_survey.h"

#include "input_file.h"
#include "large_files.h"

#include <string.h>

#include <vector>

namespace {

enum {
  pageHeaderBytes = 27,      /* up to and including the segment count */
  beginningOfStreamFlag = 0x02,
  endOfStreamFlag = 0x04,
  checksumOffset = 22,       /* the page's CRC in its header */
  largestPageBytes = pageHeaderBytes + 255 + 255 * 255,
  headerPacketCount = 3,     /* identification, comment, codebooks */
  identificationBytes = 30,  /* a Vorbis identification header, framing bit included */
  searchWindowBytes = 1 << 16 /* how far the first page may be from the start */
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
    for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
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
    crc ^= ((uint32_t)page[i] << 24) | ((uint32_t)page[i + 1] << 16) | ((uint32_t)page[i + 2] << 8) | page[i + 3];
    crc = table[3][crc >> 24] ^ table[2][(crc >> 16) & 0xFF] ^ table[1][(crc >> 8) & 0xFF] ^ table[0][crc & 0xFF];
  }
  for (; i < bytes; ++i) crc = (crc << 8) ^ table[0][((crc >> 24) ^ page[i]) & 0xFF];
  return crc;
}

/* Where each logical stream of the file has got to in its page sequence. */
struct StreamPosition {
  uint32_t serial;       /* the stream's serial number, from its pages */
  uint32_t nextSequence; /* the page sequence number its next page should have */
};

/* Where stream serial has got to; null when the stream has not been seen. */
StreamPosition *positionOf(std::vector<StreamPosition> *streams, uint32_t serial) {
  for (StreamPosition &stream : *streams)
    if (stream.serial == serial) return &stream;
  return nullptr;
}

/* The offset of the next "OggS" at or after from, looking at most window
 * bytes ahead; -1 when there is none. */
int64_t findCapture(FILE *file, int64_t from, int64_t window) {
  std::vector<unsigned char> bytes((size_t)window);
  if (!seekFileTo(file, from)) return -1;
  size_t got = fread(bytes.data(), 1, bytes.size(), file);
  for (size_t i = 0; i + 4 <= got; ++i)
    if (memcmp(bytes.data() + i, "OggS", 4) == 0) return from + (int64_t)i;
  return -1;
}

OggContent codecOfFirstPacket(const unsigned char *packet, size_t bytes) {
  struct Signature {
    const char *start;
    size_t length;
    OggContent content;
  };
  static const Signature signatures[] = {
      {"\x01vorbis", 7, oggVorbis}, {"OpusHead", 8, oggOpus},   {"\x7F" "FLAC", 5, oggFlac},
      {"Speex   ", 8, oggSpeex},    {"\x80theora", 7, oggTheora},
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

/* What the page headers say of one link's length: its first stream of a
 * codec the module opens. */
struct LinkLength {
  bool known = false;   /* such a stream was found and its rate read */
  uint32_t serial = 0;  /* that stream's serial number */
  int64_t rate = 0;     /* its sample rate in Hz */
  int64_t preSkip = 0;  /* frames at its start that are not delivered (Opus) */
  int64_t lastGranule = -1;
};

/* The stream's rate and pre-skip from its first packet; false when it is
 * of no codec the module opens or too short to say. */
bool readLinkRate(const unsigned char *packet, size_t bytes, LinkLength *link) {
  /* The FLAC-in-Ogg mapping's header (13 bytes), then STREAMINFO's block
   * header (4), its block sizes and frame sizes (10), then the rate's 20
   * bits. */
  const size_t flacRateOffset = 13 + 4 + 10;
  switch (codecOfFirstPacket(packet, bytes)) {
  case oggVorbis:
    if (bytes < identificationBytes) return false;
    link->rate = little32(packet + 12);
    return link->rate > 0;
  case oggOpus:
    if (bytes < 12) return false;
    link->rate = 48000;
    link->preSkip = packet[10] | (packet[11] << 8);
    return true;
  case oggFlac:
    if (bytes < flacRateOffset + 3) return false;
    link->rate = (packet[flacRateOffset] << 12) | (packet[flacRateOffset + 1] << 4) | (packet[flacRateOffset + 2] >> 4);
    return link->rate > 0;
  default: return false;
  }
}

/* Adds a finished link to survey->chainFrames (which starts at 0 here). */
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
  if (at < 0) return true; /* not Ogg */
  survey->content = oggDamaged; /* until a first page says more */
  bool previousWasStart = false;
  bool firstPage = true;
  uint32_t firstSerial = 0;
  int headerPacketsEnded = 0;
  std::vector<unsigned char> page(largestPageBytes);
  std::vector<StreamPosition> streams;
  LinkLength link;
  int64_t firstRate = 0;
  survey->chainFrames = 0;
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
    int segments = header[26];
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
    bool start = (header[5] & beginningOfStreamFlag) != 0;
    uint32_t serial = little32(header + 14), sequence = little32(header + 18);
    StreamPosition *stream = positionOf(&streams, serial);
    if (pageChecksum(header, pageBytes) != little32(header + checksumOffset)) {
      /* A damaged page: its header is taken for true only where it fits
       * its stream's sequence; otherwise the capture may be no page at
       * all, and the search goes on from the next byte. */
      ++survey->badChecksumPages;
      if (stream == nullptr || stream->nextSequence != sequence) {
        at = findCapture(file, at + 1, searchWindowBytes);
        continue;
      }
      stream->nextSequence = sequence + 1;
      at += (int64_t)pageBytes;
      continue;
    }
    ++survey->pages;
    if (stream == nullptr) {
      streams.push_back(StreamPosition{serial, sequence + 1});
    } else {
      if (sequence > stream->nextSequence) survey->missingPages += sequence - stream->nextSequence;
      stream->nextSequence = sequence + 1;
    }
    survey->lastPageEndsStream = (header[5] & endOfStreamFlag) != 0;
    if (start && !previousWasStart) {
      if (survey->links > 0) addLinkLength(survey, link, &firstRate);
      link = LinkLength();
      ++survey->links;
    }
    if (start && !link.known && readLinkRate(body, bodyBytes, &link)) {
      link.known = true;
      link.serial = serial;
    }
    if (link.known && serial == link.serial) {
      int64_t granule = static_cast<int64_t>(little32(header + 6)) |
                        (static_cast<int64_t>(little32(header + 10)) << 32);
      if (granule >= 0) link.lastGranule = granule;
    }
    if (firstPage) {
      /* A stream begins with a page of version 0 that says so. */
      if (header[4] != 0 || !start) return true; /* content stays oggDamaged */
      survey->content = codecOfFirstPacket(body, bodyBytes);
      if (survey->content == oggVorbis) survey->identification = readIdentification(body, bodyBytes);
      firstSerial = serial;
      firstPage = false;
    }
    if (serial == firstSerial && survey->links == 1) {
      /* A granule position of all ones: no packet ends on the page. */
      int64_t granule = static_cast<int64_t>(little32(header + 6)) |
                        (static_cast<int64_t>(little32(header + 10)) << 32);
      if (granule != -1) survey->lastGranule = granule;
      if (headerPacketsEnded < headerPacketCount) {
        survey->headerBytes += (int64_t)pageBytes;
        /* A lacing value under 255 ends a packet. */
        for (int i = 0; i < segments; ++i)
          if (header[pageHeaderBytes + i] < 255) ++headerPacketsEnded;
      }
    }
    previousWasStart = start;
    at += (int64_t)pageBytes;
  }
  if (survey->links > 0) addLinkLength(survey, link, &firstRate);
  else survey->chainFrames = -1;
  return true;
}

std::string oggDamageText(const OggSurvey &survey) {
  if (survey.content != oggVorbis) return std::string();
  std::string text;
  auto add = [&text](const std::string &cause) { text += (text.empty() ? "" : "; ") + cause; };
  if (survey.endsInsidePage || !survey.lastPageEndsStream)
    add(std::string("the file is truncated: ") +
        (survey.endsInsidePage ? "it ends inside a page" : "its last page does not end the stream") +
        ", so the audio stops short of its end");
  if (survey.missingPages > 0)
    add("the stream has holes: " + std::to_string(survey.missingPages) +
        (survey.missingPages == 1 ? " page is" : " pages are") + " missing, and their audio with them");
  if (survey.badChecksumPages > 0)
    add(std::to_string(survey.badChecksumPages) +
        (survey.badChecksumPages == 1 ? " page fails its" : " pages fail their") +
        " checksum (damaged), and the decoder skips their audio");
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

bool moduleOpensContent(OggContent content) {
  return content == oggVorbis || content == oggOpus || content == oggFlac;
}

const char *oggContentText(OggContent content) {
  switch (content) {
  case oggVorbis:
    return "Ogg Vorbis";
  case oggOpus:
    return "Ogg Opus";
  case oggFlac:
    return "FLAC in Ogg";
  case oggSpeex:
    return "Ogg Speex";
  case oggTheora:
    return "Ogg Theora";
  case oggOtherCodec:
    return "Ogg with another codec";
  case oggDamaged:
    return "a damaged Ogg file";
  default:
    return "not an Ogg file";
  }
}
