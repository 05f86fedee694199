/*
 * The save path: OpenFilterOutput, WriteFilterOutput and CloseFilterOutput.
 *
 * The encoder is set up completely before the output file is created, so
 * settings that the library refuses leave the disk untouched (an existing
 * file of that name included). Once the file exists, every failure of the
 * open closes and deletes it again. A page that cannot be written in full
 * is reported: from then on WriteFilterOutput returns 0 and
 * CloseFilterOutput a nonzero value. The blocks of the audio are analysed
 * on the save's workers where the budget has processors for them
 * (block_pipeline.h); the file is the same to the byte either way.
 */
#include "encoder/ogg_writer.h"

#include <vorbis/vorbisenc.h>

#include "encoder/managed_bitrate.h"
#include "encoder/sample_conversion.h"
#include "host/float_state.h"
#include "settings/settings_word.h"

namespace {

/* The lowest VBR quality that Debian's libvorbis 1.3.7 accepts, measured at
 * every sample rate from 8 to 96 kHz for one and two channels: -0.1 passes,
 * -0.10001 is refused. Lower requests (slider positions below 100) are
 * raised to it so that every position saves a file. */
const float lowestLibraryQuality = -0.1f;

/* One analysis step takes at most this many frames, whatever the host hands
 * over in one call: memory stays flat, and libvorbis's start-of-stream
 * extrapolation, whose stack use grows with the step, stays small. */
enum { analysisStepFrames = writerChunkFrames };

/* Bitrates travel in kbps; the library wants bits per second. */
enum { bitsPerSecondPerKbps = 1000 };
/* The library's "no bound". */
const long noBitrateBound = -1;

/* Every helper here returns 0 when it did all it was asked, 1 when not,
 * as CloseFilterOutput answers the host. */
enum { stepDone = 0, stepFailed = 1 };

/* kbps as a 32-bit signed product in bits per second. */
long bitsPerSecondOf(uint32_t kbps) {
  return static_cast<long>(
      static_cast<int32_t>(kbps * static_cast<uint32_t>(bitsPerSecondPerKbps)));
}

/* A managed bitrate as the library is to get it: the nominal held to the
 * nearest the library takes at this rate and channel count (kept as asked
 * where it takes none, or when it is 0, no nominal), then in bits per
 * second. */
long heldManagedBitrate(const OggWriter *writer, int32_t sampleRate, uint32_t kbps) {
  uint32_t held = nearestManagedBitrate(writer->channels, sampleRate, kbps);
  return bitsPerSecondOf(held != 0 ? held : kbps);
}

/* Sets writer->info up for the settings; 0 when the library accepts them,
 * else its negative error. */
int setUpEncoder(OggWriter *writer, int32_t sampleRate, const EncoderSettings *settings) {
  vorbis_info *info = &writer->info;
  switch (settings->mode) {
  case Abr: {
    long nominal = heldManagedBitrate(writer, sampleRate, settings->nominalBitrate);
    /* A bound on the wrong side of the nominal cannot be kept together with
     * the average (the library would take it): dropped. A nominal of 0 has
     * its bounds as they are, for the library derives the nominal from them. */
    const bool nominalGiven = settings->nominalBitrate != 0;
    long maxBitrate =
        settings->useMaxBitrate ? bitsPerSecondOf(settings->maxBitrate) : noBitrateBound;
    long minBitrate =
        settings->useMinBitrate ? bitsPerSecondOf(settings->minBitrate) : noBitrateBound;
    if (nominalGiven && maxBitrate != noBitrateBound && maxBitrate < nominal)
      maxBitrate = noBitrateBound;
    if (nominalGiven && minBitrate > nominal) minBitrate = noBitrateBound;
    return vorbis_encode_init(info, writer->channels, sampleRate, maxBitrate, nominal, minBitrate);
  }
  case Cbr: {
    long bitrate = heldManagedBitrate(writer, sampleRate, settings->constantBitrate);
    return vorbis_encode_init(info, writer->channels, sampleRate, bitrate, bitrate, bitrate);
  }
  default: { /* Vbr; unpackSettings yields no other mode */
    float quality = libraryQualityOfPosition(settings->qualityPosition);
    if (quality < lowestLibraryQuality) quality = lowestLibraryQuality;
    return vorbis_encode_init_vbr(info, writer->channels, sampleRate, quality);
  }
  }
}

/*
 * Clears all codec state in the reverse order of its set-up. Valid at any
 * stage of the open: the record starts zero-filled, and each library clear
 * leaves a zero-filled record and does nothing on one.
 */
void clearCodecState(OggWriter *writer) {
  detachBlockPipeline(&writer->pipeline);
  ogg_stream_clear(&writer->stream);
  vorbis_block_clear(&writer->block);
  vorbis_dsp_clear(&writer->dspState);
  vorbis_comment_clear(&writer->comment);
  vorbis_info_clear(&writer->info);
}

/* Writes all of count bytes with one WriteFile; stepFailed unless every
 * byte went out. */
int writeAll(HANDLE file, const unsigned char *bytes, long count) {
  DWORD written = 0;
  const DWORD wanted = static_cast<DWORD>(count);
  if (!WriteFile(file, bytes, wanted, &written, nullptr)) return stepFailed;
  return written == wanted ? stepDone : stepFailed;
}

/* Appends writer->page (header, then body) to the file. */
int writePage(OggWriter *writer) {
  if (writeAll(writer->file, writer->page.header, writer->page.header_len) != stepDone)
    return stepFailed;
  if (writeAll(writer->file, writer->page.body, writer->page.body_len) != stepDone)
    return stepFailed;
  return stepDone;
}

/* The pipeline's sink: one analysed block through bitrate management
 * into packets, and every page that makes ready appended to the file, in
 * block order on the host's thread. False, with the writer marked, when a
 * page could not be written; the stream is broken from there on, so
 * nothing more is written. */
bool handOnBlock(void *context, vorbis_block *block) {
  OggWriter *writer = static_cast<OggWriter *>(context);
  vorbis_bitrate_addblock(block);
  while (vorbis_bitrate_flushpacket(&writer->dspState, &writer->packet)) {
    ogg_stream_packetin(&writer->stream, &writer->packet);
    while (ogg_stream_pageout(&writer->stream, &writer->page)) {
      if (writePage(writer) != stepDone) {
        writer->pageWriteFailed = true;
        return false;
      }
    }
  }
  return true;
}

/* Takes every block the analysis has ready (all of them once the stream
 * has ended) and appends the pages they make to the file. stepFailed once
 * a page could not be written; the workers are then stopped. */
int drainEncoder(OggWriter *writer) {
  if (drainBlocks(&writer->pipeline, writer->streamEnded)) return stepDone;
  detachBlockPipeline(&writer->pipeline);
  return stepFailed;
}

/* Builds the encoder, the analysis state and the stream with its three
 * header packets queued. On failure the caller clears. */
int setUpCodecState(OggWriter *writer, int32_t sampleRate, const EncoderSettings *settings) {
  vorbis_info_init(&writer->info);
  if (setUpEncoder(writer, sampleRate, settings) != 0) return stepFailed;
  vorbis_comment_init(&writer->comment);
  if (vorbis_analysis_init(&writer->dspState, &writer->info) != 0) return stepFailed;
  if (vorbis_block_init(&writer->dspState, &writer->block) != 0) return stepFailed;
  attachBlockPipeline(&writer->pipeline, &writer->dspState, &writer->block, handOnBlock, writer);
  if (ogg_stream_init(&writer->stream, static_cast<int>(GetTickCount())) != 0) return stepFailed;

  /* The packets point into the analysis state; packetin copies them. */
  ogg_packet identification;
  ogg_packet comment;
  ogg_packet codebooks;
  if (vorbis_analysis_headerout(&writer->dspState, &writer->comment, &identification, &comment,
                                &codebooks) != 0)
    return stepFailed;
  if (ogg_stream_packetin(&writer->stream, &identification) != 0) return stepFailed;
  if (ogg_stream_packetin(&writer->stream, &comment) != 0) return stepFailed;
  if (ogg_stream_packetin(&writer->stream, &codebooks) != 0) return stepFailed;
  return stepDone;
}

/* Flushes the queued headers: the identification header alone on the first
 * page, the other two on the pages after it, so audio starts on a fresh
 * page. */
int writeHeaderPages(OggWriter *writer) {
  while (ogg_stream_flush(&writer->stream, &writer->page)) {
    if (writePage(writer) != stepDone) return stepFailed;
  }
  return stepDone;
}

OggWriter *openWriter(const char *path, int32_t sampleRate, uint16_t bitsPerSample,
                      uint16_t channels, int32_t *chunkSize, SettingsWord settingsWord) {
  /* No conversion exists for other widths, and no channel count of 0 makes
   * a frame. */
  if (channels > writerMaxChannels || channels == 0) return nullptr;
  if (!isConvertibleSampleWidth(bitsPerSample)) return nullptr;

  /* Owned here until returned to the host. */
  OggWriter *writer = static_cast<OggWriter *>(LocalAlloc(LMEM_ZEROINIT, sizeof(OggWriter)));
  if (writer == nullptr) return nullptr;
  EncoderSettings settings;
  unpackSettings(settingsWord, &settings);
  writer->channels = channels;
  writer->bitsPerSample = bitsPerSample;
  writer->file = INVALID_HANDLE_VALUE;

  if (setUpCodecState(writer, sampleRate, &settings) != stepDone) {
    clearCodecState(writer);
    LocalFree(writer);
    return nullptr;
  }

  writer->file =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (writer->file == INVALID_HANDLE_VALUE) {
    clearCodecState(writer);
    LocalFree(writer);
    return nullptr;
  }

  if (writeHeaderPages(writer) != stepDone) {
    CloseHandle(writer->file);
    clearCodecState(writer);
    DeleteFileA(path);
    LocalFree(writer);
    return nullptr;
  }

  *chunkSize = bitsPerSample * channels * writerChunkFrames / 8;
  return writer;
}

/*
 * A byte count of 0 ends the stream (once; later ones change nothing).
 * Otherwise the whole frames are fed in steps of at most analysisStepFrames,
 * each converted straight into the encoder's analysis buffers and drained
 * into pages at once; bytes after the last whole frame are dropped.
 *
 * Returns the count given, except:
 *  - 0 once any page of the file could not be written (for the call in
 *    which that happened and every later one; with workers, the page of a
 *    block is written when the block is handed on, which may be a few
 *    calls after the call that fed its samples);
 *  - 0 for audio after the stream has ended: none of it reaches the file.
 * A negative count, or one too small for a frame, feeds nothing, does not
 * end the stream and is returned as given.
 */
int32_t writeSamples(OggWriter *writer, const void *samples, int32_t byteCount) {
  if (writer->pageWriteFailed) return 0;
  if (byteCount == 0) {
    if (writer->streamEnded) return 0;
    writer->streamEnded = true;
    vorbis_analysis_wrote(&writer->dspState, 0);
    drainEncoder(writer);
    detachBlockPipeline(&writer->pipeline);
    return 0;
  }
  if (writer->streamEnded) return 0;

  const int32_t frameSize = writer->channels * writer->bitsPerSample / 8;
  if (byteCount < frameSize) return byteCount;
  int32_t framesLeft = byteCount / frameSize;
  const unsigned char *next = static_cast<const unsigned char *>(samples);
  while (framesLeft > 0) {
    int32_t step = framesLeft < analysisStepFrames ? framesLeft : analysisStepFrames;
    float **channelArrays = vorbis_analysis_buffer(&writer->dspState, step);
    convertHostSamples(next, writer->bitsPerSample, writer->channels, step, channelArrays);
    vorbis_analysis_wrote(&writer->dspState, step);
    if (drainEncoder(writer) != stepDone) return 0;
    next += step * frameSize;
    framesLeft -= step;
  }
  return byteCount;
}

/* Ends the stream, closes the file and releases everything. stepFailed
 * when a page of the file, the file's closing or the record's release
 * failed; such a file stays on disk, incomplete, for the host to deal with
 * now that it has been told. */
int32_t closeWriter(OggWriter *writer) {
  writeSamples(writer, nullptr, 0);
  const bool fileClosed = CloseHandle(writer->file) != FALSE;
  bool failed = writer->pageWriteFailed || !fileClosed;
  clearCodecState(writer);
  if (LocalFree(writer) != nullptr) failed = true;
  return failed ? stepFailed : stepDone;
}

} // namespace

extern "C" OggWriter *WINAPI OpenFilterOutput(const char *path, int32_t sampleRate,
                                              uint16_t bitsPerSample, uint16_t channels,
                                              int32_t ignored, int32_t *chunkSize,
                                              SettingsWord settingsWord) {
  (void)ignored;
  return inModuleFloatState([&] {
    return openWriter(path, sampleRate, bitsPerSample, channels, chunkSize, settingsWord);
  });
}

extern "C" int32_t WINAPI WriteFilterOutput(OggWriter *writer, const void *samples,
                                            int32_t byteCount) {
  return inModuleFloatState([&] { return writeSamples(writer, samples, byteCount); });
}

extern "C" int32_t WINAPI CloseFilterOutput(OggWriter *writer) {
  return inModuleFloatState([&] { return closeWriter(writer); });
}
