#include "ogg_survey.h"

#include "input_file.h"
#include "large_files.h"

#include <string.h>

#include <vector>

namespace {

enum {
  pageHeaderBytes = 27,      /* up to and including the segment count */
  beginningOfStreamFlag = 0x02,
  searchWindowBytes = 1 << 16 /* how far the first page may be from the start */
};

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
  while (at >= 0 && at + pageHeaderBytes <= survey->fileBytes) {
    unsigned char header[pageHeaderBytes + 255];
    if (!seekFileTo(file, at) || fread(header, 1, pageHeaderBytes, file) != pageHeaderBytes ||
        memcmp(header, "OggS", 4) != 0) {
      at = findCapture(file, at + 1, searchWindowBytes); /* damage: look for the next page */
      continue;
    }
    int segments = header[26];
    if (fread(header + pageHeaderBytes, 1, (size_t)segments, file) != (size_t)segments) break;
    int64_t bodyBytes = 0;
    for (int i = 0; i < segments; ++i) bodyBytes += header[pageHeaderBytes + i];
    bool start = (header[5] & beginningOfStreamFlag) != 0;
    if (start && !previousWasStart) ++survey->links;
    if (firstPage) {
      /* A stream begins with a page of version 0 that says so. */
      if (header[4] != 0 || !start) return true; /* content stays oggDamaged */
      unsigned char packet[16] = {0};
      size_t got = fread(packet, 1, bodyBytes < 16 ? (size_t)bodyBytes : sizeof packet, file);
      survey->content = codecOfFirstPacket(packet, got);
      firstPage = false;
    }
    previousWasStart = start;
    at += pageHeaderBytes + segments + bodyBytes;
  }
  return true;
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
