/*
 * Decoding one file on several threads, natively (and under
 * ThreadSanitizer): for every reader fixture, request pattern and worker
 * count from 1 to 8 the host gets the bytes, sizes and descriptions of the
 * host's thread decoding alone, damaged and chained files included; a read
 * error reaches the host at the same place; nothing outlives the close.
 * FLAC in Ogg as Ogg Vorbis. Workers that ended for the budget come back
 * when it frees.
 * And the ground it stands on: ov_pcm_seek to any frame gives the linear
 * decode's floats from there, at link boundaries and first packets too.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <vorbis/vorbisfile.h>

#include "decoder/ogg_reader.h"
#include "host/entry_points.h"
#include "native_files.h"
#include "ogg_fixtures.h"
#include "win32_shim_control.h"

namespace {

// The damaged flag only lifts the checks on restarts and handed-on decoders; the bytes, sizes and
// descriptions must still match those of one thread.
struct ReaderFixture {
  const char *name;
  std::vector<unsigned char> bytes;
  bool damaged; /* lost or altered data: decoders may leave the plan */
};

// Cuts out the bytes from the page's start to the next page's start, or to the end of the file for
// the last page. Page must be a valid index. The later pages keep their sequence numbers, so the
// decoder meets a gap.
std::vector<unsigned char> withPageRemoved(const std::vector<unsigned char> &file, size_t page) {
  std::vector<size_t> pages = oggPageOffsets(file);
  std::vector<unsigned char> holed = file;
  size_t end = page + 1 < pages.size() ? pages[page + 1] : file.size();
  holed.erase(holed.begin() + pages[page], holed.begin() + end);
  return holed;
}

/* The chain with its first link's last granule position raised by `extra`
 * frames: the library plans that link longer than it decodes, so every
 * later link plays earlier than planned. */
std::vector<unsigned char> withFirstLinkOverstated(std::vector<unsigned char> chain,
                                                   int64_t extra) {
  for (size_t page : oggPageOffsets(chain)) {
    const bool lastOfLink = (chain[page + 5] & 0x04) != 0;
    if (!lastOfLink) continue;
    uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = granule << 8 | chain[page + 6 + static_cast<size_t>(i)];
    granule += static_cast<uint64_t>(extra);
    for (size_t i = 0; i < 8; ++i)
      chain[page + 6 + i] = static_cast<unsigned char>(granule >> (8 * i));
    fixOggPageChecksum(&chain, page);
    return chain;
  }
  return chain;
}

/* The chain with the nominal bitrate of every link's identification header
 * set to its link number in kilobits, so that a description names the
 * link it describes. */
std::vector<unsigned char> withLinksNamedInTheirBitrates(std::vector<unsigned char> chain) {
  /* The identification packet: type and "vorbis" (7), version (4),
   * channels (1), rate (4), maximum bitrate (4), then the nominal one. */
  const size_t nominalBitrateOffset = 20;
  uint32_t link = 0;
  for (size_t page : oggPageOffsets(chain)) {
    const bool firstOfLink = (chain[page + 5] & 0x02) != 0;
    if (!firstOfLink) continue;
    const size_t packet = page + 27 + chain[page + 26];
    const uint32_t bitrate = (link + 1) * 1000;
    for (size_t i = 0; i < 4; ++i)
      chain[packet + nominalBitrateOffset + i] = static_cast<unsigned char>(bitrate >> (8 * i));
    fixOggPageChecksum(&chain, page);
    ++link;
  }
  return chain;
}

std::vector<ReaderFixture> readerFixtures() {
  std::vector<ReaderFixture> fixtures;
  std::vector<unsigned char> stereo = encodeLink({44100, 2, 3 * 44100, 0.5f, false}, 0);
  fixtures.push_back({"stereo 44.1 kHz", stereo, false});
  fixtures.push_back({"mono 11 kHz", encodeLink({11025, 1, 4 * 11025, 0.5f, false}, 1), false});
  fixtures.push_back({"5 channels 48 kHz", encodeLink({48000, 5, 48000, 0.5f, false}, 2), false});
  fixtures.push_back(
      {"full-scale square waves", encodeLink({44100, 2, 44100, 1.0f, true}, 3), false});
  fixtures.push_back({"chain at one rate: stereo, mono, 5 channels, stereo",
                      encodeChain({{44100, 2, 30000, 0.5f, false},
                                   {44100, 1, 20011, 0.4f, false},
                                   {44100, 5, 15000, 0.3f, false},
                                   {44100, 2, 25000, 0.5f, true}}),
                      false});
  fixtures.push_back({"chain of three stereo links at one rate",
                      encodeChain({{44100, 2, 30000, 0.5f, false},
                                   {44100, 2, 20011, 0.4f, true},
                                   {44100, 2, 25000, 0.3f, false}}),
                      false});
  fixtures.push_back({"chain whose first link is planned longer than it plays",
                      withFirstLinkOverstated(withLinksNamedInTheirBitrates(
                                                  encodeChain({{44100, 2, 30000, 0.5f, false},
                                                               {44100, 2, 20011, 0.05f, true},
                                                               {44100, 2, 25000, 0.3f, false}})),
                                              20000),
                      true});
  fixtures.push_back({"chain with a link at another rate",
                      encodeChain({{44100, 2, 30000, 0.5f, false},
                                   {22050, 2, 20000, 0.4f, false},
                                   {44100, 2, 30000, 0.3f, false}}),
                      false});
  /* Two files one after the other whose streams share a serial number
   * (as ffmpeg's bit-exact mode numbers them from 0): the library sees one
   * link, plans one copy, and its seeks may land in either copy. */
  std::vector<unsigned char> twice = stereo;
  twice.insert(twice.end(), stereo.begin(), stereo.end());
  fixtures.push_back({"the same file twice, one serial", twice, true});
  std::vector<unsigned char> sharedSerial = encodeLink({44100, 2, 2 * 44100, 0.4f, true}, 0);
  sharedSerial.insert(sharedSerial.end(), stereo.begin(), stereo.end());
  fixtures.push_back({"two different files, one serial", sharedSerial, true});
  fixtures.push_back(
      {"truncated",
       std::vector<unsigned char>(stereo.begin(), stereo.begin() + stereo.size() * 3 / 5), true});
  const size_t pages = oggPageOffsets(stereo).size();
  for (size_t page : {size_t(3), pages / 3, pages / 2, pages - 2})
    fixtures.push_back({"a page lost", withPageRemoved(stereo, page), true});
  std::vector<unsigned char> flipped = stereo;
  std::mt19937 scatter(11);
  size_t audio = oggPageOffsets(stereo)[3];
  for (int i = 0; i < 30; ++i)
    flipped[audio + scatter() % (flipped.size() - audio)] ^= 1 << (scatter() % 8);
  for (size_t page : oggPageOffsets(flipped)) fixOggPageChecksum(&flipped, page);
  fixtures.push_back({"scattered flips in the audio", flipped, true});

  /* FLAC in Ogg: every frame decodes on its own, so a sibling's seek gives
   * the linear decode's samples; where frames are lost libFLAC puts
   * silence in their place, sized by the frame before the loss. */
  std::vector<unsigned char> flac = encodeFlacLink({44100, 2, 3 * 44100, 16, 4096, true}, 0);
  fixtures.push_back({"FLAC stereo 16-bit", flac, false});
  fixtures.push_back({"FLAC mono 24-bit, frames of 1152",
                      encodeFlacLink({48000, 1, 2 * 48000 + 5, 24, 1152, true}, 1), false});
  fixtures.push_back({"FLAC 6 channels 24-bit, no length in the header",
                      encodeFlacLink({48000, 6, 48000 + 333, 24, 4096, false}, 2), false});
  fixtures.push_back({"FLAC 3 channels 16-bit, frames of 576",
                      encodeFlacLink({22050, 3, 30011, 16, 576, true}, 3), false});
  /* Every frame a constant zero: what a seek lands on is silence. */
  fixtures.push_back({"FLAC digital silence",
                      encodeFlacLink({44100, 2, 44100 + 17, 16, 4096, true, {0.0, 0.0}}, 4),
                      false});
  /* The audio pages of a silent FLAC stream once more after its end, in
   * the same stream: libFLAC plays both copies, and the frame headers of
   * the second count from 0 again, so a seek may land in either and the
   * silence before a join cannot tell which. */
  std::vector<unsigned char> flacSilence =
      encodeFlacLink({44100, 2, 44100 + 17, 16, 4096, true, {0.0, 0.0}}, 5);
  std::vector<unsigned char> flacSilenceTwice = flacSilence;
  flacSilenceTwice.insert(flacSilenceTwice.end(),
                          flacSilence.begin() + static_cast<long>(oggPageOffsets(flacSilence)[2]),
                          flacSilence.end());
  fixtures.push_back({"FLAC silence, its audio pages twice in one stream", flacSilenceTwice, true});
  fixtures.push_back({"FLAC truncated",
                      std::vector<unsigned char>(flac.begin(), flac.begin() + flac.size() * 3 / 5),
                      true});
  const size_t flacPages = oggPageOffsets(flac).size();
  for (size_t page : {size_t(3), flacPages / 2, flacPages - 2})
    fixtures.push_back({"FLAC a page lost", withPageRemoved(flac, page), true});
  std::vector<unsigned char> flacFlipped = flac;
  size_t flacAudio = oggPageOffsets(flac)[2];
  for (int i = 0; i < 30; ++i)
    flacFlipped[flacAudio + scatter() % (flacFlipped.size() - flacAudio)] ^= 1 << (scatter() % 8);
  for (size_t page : oggPageOffsets(flacFlipped)) fixOggPageChecksum(&flacFlipped, page);
  fixtures.push_back({"FLAC scattered flips in the audio", flacFlipped, true});
  return fixtures;
}

// Request sizes in bytes, used in turn and repeated until the stream ends. Odd sizes such as 3, 7
// and 4095 can end a read inside a sample. A pattern must not be empty, because the call number is
// taken modulo its length, and no size may exceed the buffer of 1 << 20 bytes in readAsAHost.
const std::vector<std::vector<int32_t>> requestPatterns = {
    {8192}, {6}, {4095}, {1 << 20}, {3, 40000, 7, 16384, 5000, 1 << 20, 1, 8191}};

/* What a host sees of a file: every byte, and the size and description
 * asked between reads. */
struct HostView {
  bool opened = false;
  std::vector<unsigned char> bytes;
  std::vector<int32_t> sizes;
  std::vector<std::string> descriptions;
  // Stays all zero when the open fails, so callers check opened before they read anything into the
  // counts.
  ParallelDecodeCounts counts = {0, 0, 0, 0, 0};
};

// Reads until a request comes back short. Two views of one file can be compared item by item only
// when both used the same pattern, since the calls at which size and description are asked follow
// from it.
HostView readAsAHost(const std::string &path, const std::vector<int32_t> &sizes) {
  HostView view;
  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = OpenFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
  if (reader == nullptr) return view;
  view.opened = true;
  std::vector<unsigned char> buffer(1 << 20);
  // A bound for a reader that never ends. It leaves ample room: the three-second stereo fixture at
  // 8 bytes a frame has 1,058,400 bytes, which takes about 176,400 requests of 6 bytes.
  for (size_t call = 0; call < 10000000; ++call) {
    // Asks at calls 0, 37, 74 and so on. As 37 shares no factor with the pattern of eight sizes,
    // the questions fall before different request sizes as the stream goes on.
    if (call % 37 == 0) {
      char text[1100];
      view.sizes.push_back(FilterGetFileSize(reader));
      FilterOptionsString(reader, text);
      view.descriptions.push_back(text);
    }
    int32_t wanted = sizes[call % sizes.size()];
    int32_t got = ReadFilterInput(reader, buffer.data(), wanted);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, wanted);
    // The EXPECT checks above do not stop the function, so this keeps a wrong count from being
    // used as a range of the buffer.
    if (got < 0 || got > wanted) break;
    view.bytes.insert(view.bytes.end(), buffer.data(), buffer.data() + got);
    if (got < wanted) break;
  }
  /* Past the end every read is empty. */
  for (int i = 0; i < 2; ++i) EXPECT_EQ(0, ReadFilterInput(reader, buffer.data(), 4096));
  // Taken before the close, which ends the reader's life.
  view.counts = parallelDecodeCounts(reader);
  EXPECT_EQ(0, CloseFilterInput(reader));
  return view;
}

/* The host's thread alone: one processor, no forced workers. */
HostView readAlone(const std::string &path, const std::vector<int32_t> &sizes) {
  // Clears any forced worker count before the single processor is set, since a forced count would
  // defeat the baseline. The processor override is lifted again after the read.
  setParallelDecodeForTesting(0, 0);
  shimSetProcessorCount(1);
  HostView view = readAsAHost(path, sizes);
  shimSetProcessorCount(0);
  // Proves that the baseline really came from one thread; otherwise the comparison could set
  // parallel decoding against itself.
  EXPECT_EQ(0, view.counts.workersStarted);
  return view;
}

/* Small segments, so that even short fixtures have many boundaries. */
const int32_t testSegmentFrames = 3000;

TEST(ParallelDecode, EveryWorkerCountDeliversTheBytesSizesAndDescriptionsOfOneThread) {
  NativeScratch scratch;
  const int handles = shimOpenHandleCount();
  const long blocks = shimLiveLocalBlocks();
  int64_t bytesFromWorkers = 0;
  int64_t flacBytesFromWorkers = 0;
  int32_t handedOn = 0;
  for (const ReaderFixture &fixture : readerFixtures()) {
    const bool isFlac = strncmp(fixture.name, "FLAC", 4) == 0;
    int64_t fixtureBytesFromWorkers = 0;
    const std::string path = scratch.path("fixture.ogg");
    ASSERT_TRUE(nativeWriteFile(path, fixture.bytes));
    for (const std::vector<int32_t> &sizes : requestPatterns) {
      const HostView alone = readAlone(path, sizes);
      ASSERT_TRUE(alone.opened) << fixture.name;
      for (int32_t workers = 1; workers <= 8; ++workers) {
        SCOPED_TRACE(std::string(fixture.name) + ", requests of " + std::to_string(sizes[0]) +
                     (sizes.size() > 1 ? " and others" : "") + ", " + std::to_string(workers) +
                     " workers");
        setParallelDecodeForTesting(workers, testSegmentFrames);
        const HostView parallel = readAsAHost(path, sizes);
        setParallelDecodeForTesting(0, 0);
        EXPECT_TRUE(parallel.bytes == alone.bytes)
            << parallel.bytes.size() << " bytes on several threads, " << alone.bytes.size()
            << " on one";
        EXPECT_TRUE(parallel.sizes == alone.sizes);
        EXPECT_TRUE(parallel.descriptions == alone.descriptions);
        if (!fixture.damaged) {
          EXPECT_EQ(0, parallel.counts.restartsFromStart) << "a clean file never decodes twice";
          EXPECT_GE(1, parallel.counts.decodersHandedOn) << "only the last segment goes on alone";
        }
        bytesFromWorkers += parallel.counts.bytesFromWorkers;
        if (isFlac) flacBytesFromWorkers += parallel.counts.bytesFromWorkers;
        fixtureBytesFromWorkers += parallel.counts.bytesFromWorkers;
        handedOn += parallel.counts.decodersHandedOn;
        EXPECT_EQ(0, shimRunningThreadCount());
        EXPECT_EQ(0, shimModuleReferences());
        EXPECT_EQ(handles, shimOpenHandleCount());
        EXPECT_EQ(blocks, shimLiveLocalBlocks());
      }
    }
    /* A sound FLAC file's seeks land, silent frames included. */
    if (isFlac && !fixture.damaged)
      EXPECT_LT(0, fixtureBytesFromWorkers) << fixture.name << ": workers decoded some";
  }
  EXPECT_LT(0, bytesFromWorkers) << "the workers really decoded";
  EXPECT_LT(0, flacBytesFromWorkers) << "FLAC decoded on the workers too";
  EXPECT_LT(0, handedOn) << "the damaged fixtures went on alone";
}

/* Files the reader's fuzz target found where a seek landed where no linear
 * decode stands while the frames before the join and the landmark agreed:
 *  - a stream of one audio page whose packets of fuzzed bytes sit among
 *    silent ones, where libvorbisfile's seek to any frame of the page
 *    starts one packet off its linear decode (only the packets the library
 *    has taken tell the decoders apart);
 *  - a stream whose first page of audio holds all of it, where
 *    libvorbisfile's seek there ends 128 frames later than its decode from
 *    the open;
 *  - FLAC whose audio pages come again in the same stream, frame headers
 *    counting from 0 again, where a seek lands in either copy, or where
 *    such pages lie inside another page's body, which only a seek finds.
 * Slow requests let the workers finish their segments before the host
 * arrives. The fuzz target's input ends in its 16 bytes of read sizes, and
 * its libogg skips the checksums: the files here have them set. */
/* Sets the checksum of every page the capture pattern begins, pages inside
 * other pages first, as the fuzz target's libogg took every one. */
void fixEveryPageChecksum(std::vector<unsigned char> *file) {
  const std::vector<unsigned char> &bytes = *file;
  std::vector<size_t> starts;
  for (size_t at = 0; at + 27 <= bytes.size(); ++at)
    if (memcmp(&bytes[at], "OggS", 4) == 0) starts.push_back(at);
  for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
    const size_t at = *start;
    size_t length = 27 + bytes[at + 26];
    if (at + length > bytes.size()) continue;
    for (size_t s = 0; s < bytes[at + 26]; ++s) length += bytes[at + 27 + s];
    if (at + length <= bytes.size()) fixOggPageChecksum(file, at);
  }
}

TEST(ParallelDecode, FilesWhereSeeksLandElsewhereDeliverTheBytesOfOneThread) {
  NativeScratch scratch;
  const char *const found[] = {
      "seek-one-packet-off-in-one-page.ogg", "seek-into-the-first-audio-page-ends-elsewhere.ogg",
      "flac-audio-twice-in-one-stream-1.ogg", "flac-audio-twice-in-one-stream-2.ogg",
      "flac-a-page-inside-a-page.ogg"};
  for (const char *name : found) {
    std::vector<unsigned char> file =
        nativeReadFile(std::string(OVF_FUZZ_REGRESSIONS_DIR) + "/fuzz_reader/" + name);
    ASSERT_GT(file.size(), 16u) << name;
    file.resize(file.size() - 16);
    fixEveryPageChecksum(&file);
    const std::string path = scratch.path("found.ogg");
    ASSERT_TRUE(nativeWriteFile(path, file));
    for (const std::vector<int32_t> &sizes :
         {std::vector<int32_t>{6}, std::vector<int32_t>{5032}}) {
      const HostView alone = readAlone(path, sizes);
      ASSERT_TRUE(alone.opened) << name;
      for (int32_t workers = 1; workers <= 8; ++workers) {
        for (int round = 0; round < 12; ++round) {
          SCOPED_TRACE(std::string(name) + ", " + std::to_string(workers) +
                       " workers, requests of " + std::to_string(sizes[0]) + ", round " +
                       std::to_string(round));
          setParallelDecodeForTesting(workers, 2048);
          const HostView parallel = readAsAHost(path, sizes);
          setParallelDecodeForTesting(0, 0);
          EXPECT_EQ(alone.bytes.size(), parallel.bytes.size());
          EXPECT_TRUE(parallel.bytes == alone.bytes);
        }
      }
    }
  }
}

TEST(ParallelDecode, AReadErrorStopsTheHostWhereItStopsOneThreadAtEveryPlaceAndAlignment) {
  NativeScratch scratch;
  const std::string path = scratch.path("damaged-disk.ogg");
  const std::vector<unsigned char> file = encodeLink({44100, 2, 3 * 44100, 0.5f, false}, 5);
  ASSERT_TRUE(nativeWriteFile(path, file));
  const std::vector<size_t> pages = oggPageOffsets(file);
  /* Page starts, and bytes just after, inside and just before 2 KiB (the
   * library's reads) and 64 KiB (the workers' windows) boundaries. */
  std::vector<size_t> places;
  for (size_t page : {pages[pages.size() / 4], pages[pages.size() / 2], pages[pages.size() - 3]})
    for (size_t delta : {size_t(0), size_t(1), size_t(100)}) places.push_back(page + delta);
  for (size_t boundary : {size_t(2048) * 37, size_t(65536), size_t(65536) * 2})
    for (size_t at : {boundary - 1, boundary, boundary + 1})
      if (at < file.size()) places.push_back(at);
  places.push_back(file.size() - 2000);
  const std::vector<int32_t> sizes = {8192};
  for (bool whole : {false, true})
    for (size_t badFrom : places) {
      SCOPED_TRACE("reads fail from byte " + std::to_string(badFrom) +
                   (whole ? ", delivering nothing" : ", delivering the bytes before it"));
      if (whole)
        shimFailWholeReadsFromOffset(static_cast<int64_t>(badFrom));
      else
        shimFailReadsFromOffset(static_cast<int64_t>(badFrom));
      const HostView alone = readAlone(path, sizes);
      ASSERT_TRUE(alone.opened);
      ASSERT_LT(alone.bytes.size(), static_cast<size_t>(3 * 44100 * 8))
          << "the error cut the stream short";
      for (int32_t workers : {1, 3, 8}) {
        setParallelDecodeForTesting(workers, testSegmentFrames);
        const HostView parallel = readAsAHost(path, sizes);
        setParallelDecodeForTesting(0, 0);
        EXPECT_TRUE(parallel.bytes == alone.bytes)
            << workers << " workers: " << parallel.bytes.size() << " bytes, " << alone.bytes.size()
            << " on one thread";
        EXPECT_TRUE(parallel.sizes == alone.sizes);
        /* A disk that fails whole reads early on leaves the open without the
       * file's length (size 0): such a file decodes on the host's thread. */
        if (alone.sizes[0] > 0) EXPECT_LT(0, parallel.counts.workersStarted);
      }
      shimFailReadsFromOffset(-1);
    }
  EXPECT_EQ(0, shimRunningThreadCount());
}

TEST(ParallelDecode, WorkersEndedForTheBudgetComeBackWhenItFreesAndTheBytesStayTheSame) {
  NativeScratch scratch;
  const std::string path = scratch.path("long.ogg");
  ASSERT_TRUE(nativeWriteFile(path, encodeLink({44100, 2, 20 * 44100, 0.5f, false}, 6)));
  /* The most workers a reader runs, and readers enough to take every
   * processor from them. */
  const int mostWorkers = 5;
  std::vector<std::string> heldPaths;
  for (int i = 0; i < mostWorkers; ++i) {
    heldPaths.push_back(scratch.path("held-" + std::to_string(i) + ".ogg"));
    ASSERT_TRUE(nativeWriteFile(heldPaths.back(), encodeLink({8000, 1, 4000, 0.5f, false}, 7)));
  }
  const HostView alone = readAlone(path, {8192});

  /* Processors for the reader's thread and all its workers. */
  shimSetProcessorCount(mostWorkers + 1);
  setParallelDecodeForTesting(0, 8192);
  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = OpenFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
  ASSERT_NE(nullptr, reader);
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> buffer(8192);
  auto readSome = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
      int32_t got = ReadFilterInput(reader, buffer.data(), 8192);
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
      if (got < 8192) return false;
    }
    return true;
  };
  for (int i = 0; i < 400 && parallelDecodeCounts(reader).workersStarted < mostWorkers; ++i)
    ASSERT_TRUE(readSome(1));
  const int32_t startedFirst = parallelDecodeCounts(reader).workersStarted;
  EXPECT_EQ(mostWorkers, startedFirst) << "processors spare: every worker started";

  /* More readers hold every processor: the workers end at their next
   * segment, and the host's thread decodes on alone. */
  std::vector<OggReader *> held;
  for (const std::string &heldPath : heldPaths) {
    held.push_back(OpenFilterInput(heldPath.c_str(), &rate, &bits, &channels, 0, &chunk));
    ASSERT_NE(nullptr, held.back());
  }
  for (int wait = 0; wait < 500 && shimRunningThreadCount() > 0; ++wait) {
    ASSERT_TRUE(readSome(4));
  }
  EXPECT_EQ(0, shimRunningThreadCount()) << "the workers gave their processors back";
  const int64_t fromWorkersWhileHeld = parallelDecodeCounts(reader).bytesFromWorkers;
  ASSERT_TRUE(readSome(100));

  /* The budget frees: workers start again as the host goes on. */
  for (OggReader *other : held) EXPECT_EQ(0, CloseFilterInput(other));
  while (readSome(50)) {
  }
  const ParallelDecodeCounts counts = parallelDecodeCounts(reader);
  EXPECT_LT(startedFirst, counts.workersStarted) << "workers came back";
  EXPECT_GE(2 * mostWorkers, counts.workersStarted) << "no worker started only to end at once";
  EXPECT_LT(fromWorkersWhileHeld, counts.bytesFromWorkers) << "and decoded for the host";
  EXPECT_EQ(0, CloseFilterInput(reader));
  setParallelDecodeForTesting(0, 0);
  shimSetProcessorCount(0);
  EXPECT_TRUE(bytes == alone.bytes)
      << bytes.size() << " bytes, " << alone.bytes.size() << " on one thread";
  EXPECT_EQ(0, shimRunningThreadCount());
}

/* The host's reads of a file that is cut short after `readsBefore` reads
 * of `request` bytes, to `keptBytes`, a pause of pauseBeforeCutMs before the
 * cut letting the workers run ahead. */
std::vector<unsigned char> readWhileCut(const std::string &path, int readsBefore, int32_t request,
                                        off_t keptBytes, int pauseBeforeCutMs = 0) {
  std::vector<unsigned char> bytes;
  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = OpenFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
  EXPECT_NE(nullptr, reader);
  if (reader == nullptr) return bytes;
  std::vector<unsigned char> buffer(static_cast<size_t>(request));
  for (int call = 0;; ++call) {
    if (call == readsBefore) {
      if (pauseBeforeCutMs > 0) usleep(static_cast<useconds_t>(pauseBeforeCutMs) * 1000);
      EXPECT_EQ(0, truncate(path.c_str(), keptBytes));
    }
    int32_t got = ReadFilterInput(reader, buffer.data(), request);
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    if (got < request) break;
  }
  EXPECT_EQ(0, CloseFilterInput(reader));
  return bytes;
}

/* A file cut short while it is read: each decoder reads what the file holds
 * when it reads, so the stream is the decode of a prefix of the file that
 * one thread could have read by the time of the cut. (Cuts behind
 * workers that ran ahead: the test after this one.) */
TEST(ParallelDecode, AFileCutShortWhileItIsReadGivesWhatOneThreadCouldGive) {
  NativeScratch scratch;
  const std::string path = scratch.path("cut.ogg");
  const std::vector<unsigned char> file = encodeLink({44100, 2, 10 * 44100, 0.5f, false}, 8);
  ASSERT_TRUE(nativeWriteFile(path, file));
  const std::vector<unsigned char> whole = readAlone(path, {8192}).bytes;
  /* What one thread gives of the file's first p bytes, for every page end
   * p: one thread that had read to p when the file was cut gives that. */
  const std::vector<size_t> pages = oggPageOffsets(file);
  std::vector<std::pair<size_t, size_t>> prefixEnds; /* (file bytes, stream bytes) */
  for (size_t page = 1; page <= pages.size(); ++page) {
    const size_t end = page < pages.size() ? pages[page] : file.size();
    ASSERT_TRUE(
        nativeWriteFile(path, std::vector<unsigned char>(file.begin(), file.begin() + end)));
    int32_t rate = 0, chunk = 0;
    uint16_t bits = 0, channels = 0;
    OggReader *reader = OpenFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
    if (reader == nullptr) continue;
    CloseFilterInput(reader);
    prefixEnds.push_back({end, readAlone(path, {8192}).bytes.size()});
  }
  struct Cut {
    int readsBefore; /* of 8192 bytes: 1024 frames each */
    double kept;     /* of the file's bytes */
  };
  /* Early and late, well before and just after the host's place. */
  const Cut cuts[] = {{2, 0.5}, {40, 0.6}, {100, 0.3}, {200, 0.75}, {350, 0.9}};
  for (const Cut &cut : cuts) {
    const off_t kept = static_cast<off_t>(file.size() * cut.kept);
    for (int32_t workers : {1, 3, 8}) {
      SCOPED_TRACE("cut to " + std::to_string(kept) + " bytes after " +
                   std::to_string(cut.readsBefore) + " reads, " + std::to_string(workers) +
                   " workers");
      ASSERT_TRUE(nativeWriteFile(path, file));
      setParallelDecodeForTesting(workers, testSegmentFrames);
      const std::vector<unsigned char> parallel = readWhileCut(path, cut.readsBefore, 8192, kept);
      setParallelDecodeForTesting(0, 0);
      /* The decode of a prefix of the file at least as long as what was
       * kept, or of the bytes the host had when it was cut. */
      ASSERT_LE(parallel.size(), whole.size());
      EXPECT_TRUE(std::equal(parallel.begin(), parallel.end(), whole.begin()))
          << "the original file's floats";
      /* The last whole page the cut kept, or any after it. */
      size_t lastKept = 0;
      for (const std::pair<size_t, size_t> &prefix : prefixEnds)
        if (prefix.first <= static_cast<size_t>(kept)) lastKept = prefix.first;
      bool onePrefix = false;
      for (const std::pair<size_t, size_t> &prefix : prefixEnds)
        if (prefix.first >= lastKept && prefix.second == parallel.size()) onePrefix = true;
      const bool atTheCut = parallel.size() == static_cast<size_t>(cut.readsBefore) * 8192;
      EXPECT_TRUE(onePrefix || atTheCut) << parallel.size() << " bytes: not where one thread ends";
    }
  }
  EXPECT_EQ(0, shimRunningThreadCount());
}

/* The granule position of the page at `offset` (its header's bytes 6-13). */
int64_t pageGranule(const std::vector<unsigned char> &file, size_t offset) {
  uint64_t granule = 0;
  for (int i = 7; i >= 0; --i) granule = granule << 8 | file[offset + 6 + static_cast<size_t>(i)];
  return static_cast<int64_t>(granule);
}

/* Where workers had decoded whole segments beyond a file's new end before
 * it was cut, the host, at the end of the last such segment, goes on with
 * the decoder that ended it, as one thread would have gone on: the stream
 * never ends at a segment's end that no prefix of the file gives. Workers
 * run ahead of the host before every cut, and the cut falls between the
 * host and them. */
TEST(ParallelDecode, AFileCutBehindTheWorkersEndsWhereOneThreadWouldNotAtASegment) {
  NativeScratch scratch;
  const std::string path = scratch.path("cut-behind.ogg");
  enum { seconds = 30, rate = 44100, request = 8192, frameBytes = 2 * 4, workers = 5 };
  const std::vector<unsigned char> file = encodeLink({rate, 2, seconds * rate, 0.5f, false}, 9);
  ASSERT_TRUE(nativeWriteFile(path, file));
  const std::vector<unsigned char> whole = readAlone(path, {request}).bytes;
  const std::vector<size_t> pages = oggPageOffsets(file);
  const int totalReads = static_cast<int>(whole.size() / request);

  /* Whether one thread gives `streamBytes` of the file's first p bytes for
   * a page end p at or after `fromByte`: the candidates are the pages whose
   * granule position counts those frames, each decoded to make sure. */
  auto somePrefixGives = [&](size_t fromByte, size_t streamBytes) {
    for (size_t page = 0; page < pages.size(); ++page) {
      const size_t end = page + 1 < pages.size() ? pages[page + 1] : file.size();
      if (end < fromByte) continue;
      if (pageGranule(file, pages[page]) * frameBytes != static_cast<int64_t>(streamBytes))
        continue;
      EXPECT_TRUE(
          nativeWriteFile(path, std::vector<unsigned char>(file.begin(), file.begin() + end)));
      if (readAlone(path, {request}).bytes.size() == streamBytes) return true;
    }
    return false;
  };

  /* The host at 20 % to 80 % of the stream, the file cut 5 % beyond. */
  for (int step = 0; step <= 20; ++step) {
    const double hostAt = 0.2 + 0.03 * step;
    const int readsBefore = static_cast<int>(totalReads * hostAt);
    const off_t kept = static_cast<off_t>(file.size() * (hostAt + 0.05));
    SCOPED_TRACE("cut to " + std::to_string(kept) + " bytes after " + std::to_string(readsBefore) +
                 " reads");
    ASSERT_TRUE(nativeWriteFile(path, file));
    setParallelDecodeForTesting(workers, rate);
    const std::vector<unsigned char> parallel = readWhileCut(path, readsBefore, request, kept, 200);
    setParallelDecodeForTesting(0, 0);
    ASSERT_LE(parallel.size(), whole.size());
    EXPECT_TRUE(std::equal(parallel.begin(), parallel.end(), whole.begin()))
        << "the original file's floats";
    size_t lastKept = 0;
    for (size_t offset : pages)
      if (offset <= static_cast<size_t>(kept)) lastKept = offset;
    const bool atTheCut = parallel.size() == static_cast<size_t>(readsBefore) * request;
    EXPECT_TRUE(atTheCut || somePrefixGives(lastKept, parallel.size()))
        << parallel.size() << " bytes (segments of " << rate * frameBytes
        << " bytes): not where one thread ends";
  }
  EXPECT_EQ(0, shimRunningThreadCount());
}

/* Long files with segments of the shipped size: what a short fixture
 * cannot show, where seeks bisect over many pages. */
TEST(ParallelDecode, LongFilesDeliverTheBytesOfOneThreadWhereGranulesStartOverAndWhereReadsFail) {
  NativeScratch scratch;
  const std::string path = scratch.path("long.ogg");
  const std::vector<unsigned char> once = encodeLink({44100, 2, 40 * 44100, 0.5f, false}, 0);
  /* The same audio pages twice in one stream (a writer that restarted
   * its granule positions): one stream to every reader, and to the
   * library one link whose plan is the first copy, while its seeks may
   * land in either. (The same file twice with its headers opens as a chain
   * of two, which the host's thread decodes.) */
  std::vector<unsigned char> twice = once;
  twice.insert(twice.end(), once.begin() + static_cast<long>(oggPageOffsets(once)[3]), once.end());
  ASSERT_TRUE(nativeWriteFile(path, twice));
  const std::vector<int32_t> sizes = {8192};
  const HostView alone = readAlone(path, sizes);
  ASSERT_EQ(alone.bytes.size() % 8, 0u);
  EXPECT_GT(alone.bytes.size(), static_cast<size_t>(70 * 44100 * 8))
      << "one thread decodes both copies";
  for (int32_t workers : {2, 5}) {
    SCOPED_TRACE("the same audio twice in one stream, " + std::to_string(workers) + " workers");
    setParallelDecodeForTesting(workers, 44100);
    const HostView parallel = readAsAHost(path, sizes);
    setParallelDecodeForTesting(0, 0);
    EXPECT_TRUE(parallel.bytes == alone.bytes)
        << parallel.bytes.size() << " bytes on several threads, " << alone.bytes.size()
        << " on one";
    EXPECT_TRUE(parallel.sizes == alone.sizes);
    EXPECT_LT(0, parallel.counts.workersStarted);
  }

  ASSERT_TRUE(nativeWriteFile(path, once));
  const std::vector<size_t> pages = oggPageOffsets(once);
  for (size_t i = 1; i <= 12; ++i) {
    const size_t badFrom = pages[pages.size() * i / 13] + 37 * i;
    SCOPED_TRACE("whole reads fail from byte " + std::to_string(badFrom));
    shimFailWholeReadsFromOffset(static_cast<int64_t>(badFrom));
    const HostView failing = readAlone(path, sizes);
    for (int32_t workers : {2, 5}) {
      setParallelDecodeForTesting(workers, 44100);
      const HostView parallel = readAsAHost(path, sizes);
      setParallelDecodeForTesting(0, 0);
      EXPECT_TRUE(parallel.bytes == failing.bytes)
          << workers << " workers: " << parallel.bytes.size() << " bytes, " << failing.bytes.size()
          << " on one thread";
    }
    shimFailReadsFromOffset(-1);
  }
  EXPECT_EQ(0, shimRunningThreadCount());
}

/* Every frame of a file as a linear decode delivers it, channel by
 * channel interleaved, with the positions where each ov_read_float step
 * (each packet's output) began, and where each link began. */
struct LinearDecode {
  // The channel count of the first link, used as the width of a frame for the whole file.
  int channels = 0;
  std::vector<float> frames;
  // Frame positions from the start of the file, not offsets into frames; multiply by channels to
  // get an index there.
  std::vector<int64_t> stepStarts;
  std::vector<int64_t> linkStarts;
};

LinearDecode decodeLinearly(const std::string &path) {
  LinearDecode linear;
  OggVorbis_File file;
  if (ov_fopen(path.c_str(), &file) != 0) return linear;
  linear.channels = ov_info(&file, 0)->channels;
  int64_t at = 0;
  int lastLink = -1;
  for (;;) {
    float **pcm = nullptr;
    int link = 0;
    long got = ov_read_float(&file, &pcm, 1024, &link);
    if (got == OV_HOLE) continue;
    if (got <= 0) break;
    if (link != lastLink) linear.linkStarts.push_back(at);
    lastLink = link;
    linear.stepStarts.push_back(at);
    const int channels = ov_info(&file, link)->channels;
    for (long i = 0; i < got; ++i)
      for (int c = 0; c < linear.channels; ++c)
        linear.frames.push_back(c < channels ? pcm[c][i] : 0.0f);
    at += got;
  }
  ov_clear(&file);
  return linear;
}

TEST(PcmSeek, FromAnyFrameDeliversTheLinearDecodesFloats) {
  NativeScratch scratch;
  struct SeekFile {
    const char *name;
    std::vector<unsigned char> bytes;
  };
  const SeekFile files[] = {
      {"stereo", encodeLink({44100, 2, 3 * 44100, 0.5f, false}, 0)},
      {"mono 11 kHz", encodeLink({11025, 1, 30000, 0.5f, true}, 1)},
      {"chain of three links, stereo", encodeChain({{44100, 2, 30000, 0.5f, false},
                                                    {44100, 2, 20011, 0.4f, true},
                                                    {44100, 2, 15000, 0.3f, false}})},
  };
  const int64_t compared = 3000;
  for (const SeekFile &seekFile : files) {
    SCOPED_TRACE(seekFile.name);
    const std::string path = scratch.path("seek.ogg");
    ASSERT_TRUE(nativeWriteFile(path, seekFile.bytes));
    const LinearDecode linear = decodeLinearly(path);
    ASSERT_FALSE(linear.frames.empty());
    const int64_t total = static_cast<int64_t>(linear.frames.size()) / linear.channels;
    /* Every packet boundary of the first links' starts, each link's first
     * frames and the frames around its start, and frames scattered all
     * over. */
    std::vector<int64_t> targets;
    for (size_t i = 0; i < linear.stepStarts.size() && i < 40; ++i)
      targets.push_back(linear.stepStarts[i]);
    for (int64_t start : linear.linkStarts)
      for (int64_t delta : {-1025, -1, 0, 1, 127, 128, 1024, 1025})
        if (start + delta >= 0 && start + delta < total) targets.push_back(start + delta);
    for (size_t i = 0; i < linear.stepStarts.size(); i += 7)
      targets.push_back(linear.stepStarts[i]);
    std::mt19937 scatter(5);
    for (int i = 0; i < 40; ++i) targets.push_back(static_cast<int64_t>(scatter() % total));

    OggVorbis_File file;
    ASSERT_EQ(0, ov_fopen(path.c_str(), &file));
    for (int64_t target : targets) {
      SCOPED_TRACE("frame " + std::to_string(target));
      ASSERT_EQ(0, ov_pcm_seek(&file, target));
      ASSERT_EQ(target, ov_pcm_tell(&file));
      std::vector<float> got;
      int64_t wanted = std::min(compared, total - target);
      while (static_cast<int64_t>(got.size()) < wanted * linear.channels) {
        float **pcm = nullptr;
        int link = 0;
        long frames = ov_read_float(&file, &pcm, 1024, &link);
        ASSERT_GT(frames, 0);
        for (long i = 0; i < frames; ++i)
          for (int c = 0; c < linear.channels; ++c) got.push_back(pcm[c][i]);
      }
      got.resize(static_cast<size_t>(wanted * linear.channels));
      EXPECT_EQ(0, memcmp(got.data(), linear.frames.data() + target * linear.channels,
                          got.size() * sizeof(float)));
    }
    ov_clear(&file);
  }
}

} // namespace
