/* The survey of a disk file's pages, on the layouts where reading whole
 * pages (each checksum checked, a lost page found again by a search) could
 * give other segments or another last granule than taking each page where
 * the last one ended. */
#include <gtest/gtest.h>

#include <windows.h>

#include <ogg/ogg.h>

#include <string>
#include <vector>

#include "decoder/file/codec_chain.h"
#include "test_files.h"

namespace {

typedef std::vector<unsigned char> Bytes;

/* The first bytes of each codec's first packet, which is all the survey
 * looks at to name a link's codec. */
const char vorbisStart[] = "\x01vorbis";
const char opusStart[] = "OpusHead";

Bytes packetOf(const char *start, size_t bytes) {
  Bytes packet(bytes, 0x5A);
  for (size_t i = 0; start[i] != 0 && i < bytes; ++i)
    packet[i] = static_cast<unsigned char>(start[i]);
  return packet;
}

/* Appends the pages of one logical stream to a file's bytes, one packet
 * per page. */
class StreamPages {
 public:
  explicit StreamPages(int serial) { ogg_stream_init(&stream_, serial); }
  ~StreamPages() { ogg_stream_clear(&stream_); }
  StreamPages(const StreamPages &) = delete;
  StreamPages &operator=(const StreamPages &) = delete;

  /* The packet on a page of its own at the end of file; where it begins. */
  size_t append(Bytes *file, const Bytes &packet, int64_t granule) {
    ogg_packet op = {};
    op.packet = const_cast<unsigned char *>(packet.data());
    op.bytes = static_cast<long>(packet.size());
    op.b_o_s = packetNumber_ == 0 ? 1 : 0;
    op.granulepos = granule;
    op.packetno = packetNumber_++;
    ogg_stream_packetin(&stream_, &op);
    size_t at = file->size();
    ogg_page page;
    while (ogg_stream_flush(&stream_, &page) != 0) {
      file->insert(file->end(), page.header, page.header + page.header_len);
      file->insert(file->end(), page.body, page.body + page.body_len);
    }
    return at;
  }

 private:
  ogg_stream_state stream_;
  int64_t packetNumber_ = 0;
};

/* A link's first pages: the page that begins its stream and one more,
 * which settles its codec. */
void appendLinkStart(StreamPages *stream, Bytes *file, const char *codecStart) {
  stream->append(file, packetOf(codecStart, 30), 0);
  stream->append(file, packetOf("\x03vorbis", 200), 0);
}

/* What the survey of one layout must find. */
struct SurveyCase {
  const char *layout;
  Bytes file;
  std::vector<SourceCodec> codecs; /* of each segment */
  std::vector<size_t> starts;      /* where each segment begins */
  int64_t lastGranule;             /* of the last segment */
};

/* A packet of this many bytes takes all 255 lacing values of its page. */
const size_t fullPagePacketBytes = 255 * 255 - 1;

std::vector<SurveyCase> surveyCases() {
  std::vector<SurveyCase> cases;
  {
    SurveyCase c{"a page cut short by the end of the file", {}, {sourceVorbis}, {0}, 1000};
    StreamPages vorbis(11);
    appendLinkStart(&vorbis, &c.file, vorbisStart);
    vorbis.append(&c.file, packetOf("", 4000), 1000);
    vorbis.append(&c.file, packetOf("", 4000), 2000);
    c.file.resize(c.file.size() - 1500);
    cases.push_back(c);
  }
  {
    SurveyCase c{"a bad checksum between two good pages", {}, {sourceVorbis}, {0}, 3000};
    StreamPages vorbis(12);
    appendLinkStart(&vorbis, &c.file, vorbisStart);
    vorbis.append(&c.file, packetOf("", 4000), 1000);
    size_t damaged = vorbis.append(&c.file, packetOf("", 4000), 2000);
    vorbis.append(&c.file, packetOf("", 4000), 3000);
    c.file[damaged + 1000] ^= 0x01;
    cases.push_back(c);
  }
  {
    /* A damaged granule position is not the stream's last one. */
    SurveyCase c{"a bad checksum on the last page", {}, {sourceVorbis}, {0}, 1000};
    StreamPages vorbis(13);
    appendLinkStart(&vorbis, &c.file, vorbisStart);
    vorbis.append(&c.file, packetOf("", 4000), 1000);
    size_t damaged = vorbis.append(&c.file, packetOf("", 4000), 2000);
    c.file[damaged + 6] ^= 0x40; /* in the granule position */
    cases.push_back(c);
  }
  {
    /* A whole page that begins an Opus stream, carried as packet data. */
    Bytes carried;
    StreamPages inner(99);
    inner.append(&carried, packetOf(opusStart, 19), 0);
    SurveyCase c{"the capture pattern inside another page's body", {}, {sourceVorbis}, {0}, 2000};
    StreamPages vorbis(14);
    appendLinkStart(&vorbis, &c.file, vorbisStart);
    Bytes packet = packetOf("", 3000);
    packet.insert(packet.begin() + 100, carried.begin(), carried.end());
    vorbis.append(&c.file, packet, 1000);
    vorbis.append(&c.file, packet, 2000);
    cases.push_back(c);
  }
  {
    SurveyCase c{"a page of 255 segments, then another", {}, {sourceVorbis}, {0}, 6000};
    StreamPages vorbis(15);
    appendLinkStart(&vorbis, &c.file, vorbisStart);
    size_t full = vorbis.append(&c.file, packetOf("", fullPagePacketBytes), 5000);
    EXPECT_EQ(255, c.file[full + 26]) << "the fixture's page has every lacing value";
    vorbis.append(&c.file, packetOf("", 100), 6000);
    cases.push_back(c);
  }
  {
    SurveyCase c{"a page of 255 segments that ends the file", {}, {sourceVorbis}, {0}, 5000};
    StreamPages vorbis(16);
    appendLinkStart(&vorbis, &c.file, vorbisStart);
    vorbis.append(&c.file, packetOf("", fullPagePacketBytes), 5000);
    cases.push_back(c);
  }
  {
    /* The second link's first page is damaged: its stream is not seen to
     * begin, so what follows is no link of its own. */
    SurveyCase c{"a damaged first page of a second link", {}, {sourceVorbis}, {0}, 1000};
    StreamPages vorbis(17);
    appendLinkStart(&vorbis, &c.file, vorbisStart);
    vorbis.append(&c.file, packetOf("", 4000), 1000);
    StreamPages opus(18);
    size_t damaged = opus.append(&c.file, packetOf(opusStart, 19), 0);
    opus.append(&c.file, packetOf("OpusTags", 100), 0);
    opus.append(&c.file, packetOf("", 4000), 48000);
    c.file[damaged + 30] ^= 0x01;
    cases.push_back(c);
  }
  {
    SurveyCase c{
        "a damaged page right before a second link", {}, {sourceVorbis, sourceOpus}, {}, 48000};
    StreamPages vorbis(19);
    appendLinkStart(&vorbis, &c.file, vorbisStart);
    size_t damaged = vorbis.append(&c.file, packetOf("", 4000), 1000);
    c.file[damaged + 500] ^= 0x01;
    StreamPages opus(20);
    size_t second = opus.append(&c.file, packetOf(opusStart, 19), 0);
    opus.append(&c.file, packetOf("OpusTags", 100), 0);
    opus.append(&c.file, packetOf("", 4000), 48000);
    c.starts = {0, second};
    cases.push_back(c);
  }
  return cases;
}

TEST(ChainSurvey, ReadsWholePagesAsTheLibrariesDo) {
  ScratchFolder folder;
  for (const SurveyCase &c : surveyCases()) {
    SCOPED_TRACE(c.layout);
    std::string path = folder.path("layout.ogg");
    ASSERT_TRUE(writeWholeFile(path, c.file));
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    ChainSurvey survey = {};
    bool surveyed = surveyCodecSegments(file, &survey);
    CloseHandle(file);
    ASSERT_TRUE(surveyed);
    EXPECT_EQ(0, survey.firstPage);
    EXPECT_EQ(static_cast<int64_t>(c.file.size()), survey.fileBytes);
    ASSERT_EQ(static_cast<int32_t>(c.codecs.size()), survey.count);
    for (int32_t i = 0; i < survey.count; ++i) {
      EXPECT_EQ(c.codecs[i], survey.segments[i].codec) << "segment " << i;
      EXPECT_EQ(static_cast<int64_t>(c.starts[i]), survey.segments[i].start) << "segment " << i;
    }
    EXPECT_EQ(static_cast<int64_t>(c.file.size()), survey.segments[survey.count - 1].end);
    EXPECT_EQ(c.lastGranule, survey.segments[survey.count - 1].lastGranule);
    freeChainSurvey(&survey);
  }
}

} // namespace
