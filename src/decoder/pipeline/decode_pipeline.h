/*
 * The decode pipeline: the path of a sample from the file to the host's
 * buffer, stage by stage.
 *
 *   1. Source (audio_source.h): the codec library of the file (Vorbis,
 *      Opus, FLAC in Ogg; vorbis_source.cpp, opus_source.cpp,
 *      flac_source.cpp) gives the next step: one float array per channel
 *      at +/-1.0, with its link's rate and channel count, in the order its
 *      codec's table names (FLAC's WAV order is put in the Vorbis order
 *      here, channel_layout.h). Lost data is passed over inside the
 *      source. A file whose links are of different codecs is read one run
 *      of links after the other (codec_chain.h).
 *   2. Map channels (channel_layout.h): a link whose channel count differs
 *      from the first link's is mapped onto the first link's layout by
 *      speaker position (downmixed or upmixed).
 *   3. Resample (link_resampler.h): a link at another rate than the first
 *      link's is resampled to it.
 *   4. Interleave (sample_interleave.h): the arrays become the host's
 *      interleaved floats at +/-32768.0 (the resampler writes these itself).
 *
 * A DecodePipeline is one such path over one source: decodeStep runs one
 * step through the stages, and readPipeline serves a request of any byte
 * count, keeping the bytes of a step that did not fit for the next call.
 * The reader (ogg_reader.h) has one over the file it opened; parallel
 * decoding (parallel_decode.h) gives each of its threads one over a
 * sibling source of that file. A pipeline knows nothing of either.
 */
#ifndef OGGVORBIS_FLT_DECODE_PIPELINE_H
#define OGGVORBIS_FLT_DECODE_PIPELINE_H

#include <windows.h>
#include <stdint.h>

#include "decoder/sources/audio_source.h"

/* Floats of one decode step: 1024 frames of up to 4 channels, or fewer
 * frames of more channels (see framesPerDecodeStep). */
enum { decodeBufferFloats = 4096 };

/* Frames asked of the source per decode step: at most 1024, and never more
 * than decodeBufferFloats holds, so a step of any stream (up to 255
 * channels) is whole interleaved frames. */
int32_t framesPerDecodeStep(int32_t channels);

struct PipelineStages;

/* One decode path over one source. Lives in its owner's zero-filled
 * record (the reader's, or a sibling's made by parallel decoding); all
 * zero is "nothing open". */
struct DecodePipeline {
  AudioSource source;                     /* stage 1; open from openPipeline or
                                             openSiblingPipelineSource on */
  float decodeBuffer[decodeBufferFloats]; /* the last step decoded into the record, when it
                                             did not fit the request whole */
  int32_t carryOffset;                    /* byte offset of the first byte not yet delivered */
  int32_t carryCount;                     /* bytes from carryOffset on not yet delivered */
  int32_t channels;                       /* channels delivered: the first link's; never changes */
  int32_t rate;                           /* rate delivered: the first link's; never changes */
  int32_t link;           /* the link the source stood in after the pipeline's last delivery
                              (0 before the first) */
  PipelineStages *stages; /* stages 2 and 3, LocalAlloc'd at the first step of a link with
                              another channel count or rate; null until then. Owned */
};

/* Opens the source of the Win32 handle (openSource) and sets the
 * pipeline up to deliver its first link's channels and rate. The pipeline
 * owns the handle from the call on: false (no codec opens the file, or its
 * first link has no rate or channels) has closed it, and leaves nothing to
 * close. */
bool openPipeline(DecodePipeline *pipeline, HANDLE file);

/* A pipeline over a sibling of original's source (openSiblingSource: the
 * same codec's library on the same handle, read through a view of its own
 * that starts no read while *stopReads holds), delivering original's
 * channels and rate. True on success; its close leaves the handle open. */
bool openSiblingPipelineSource(DecodePipeline *sibling, const DecodePipeline *original,
                               const std::atomic<bool> *stopReads);

/* Decodes one step into target, which has room for
 * framesPerDecodeStep(channels) * channels floats and needs no alignment
 * beyond a float's. Frames have the pipeline's channels and rate whatever
 * link the source is in. Returns the bytes written, or 0 at the end of the
 * stream or on a decoding error. */
int32_t decodeStep(DecodePipeline *pipeline, float *target);

/* Delivers up to byteCount bytes of the decoded stream: leftovers of the
 * last step first, then new steps; a step that fits the rest of the
 * request whole is decoded straight into destination. Returns the bytes
 * delivered; fewer than asked at the end of the stream or on a decoding
 * error. */
int32_t readPipeline(DecodePipeline *pipeline, unsigned char *destination, int32_t byteCount);

/* What one readPipelineWithinLink delivered. */
struct PipelineLinkRun {
  int32_t link;          /* the link of every byte delivered: the link the source stood in
                            when it decoded them, as pipeline.link names it for readPipeline */
  bool anotherLinkWaits; /* the count is short because the next step is of another link,
                            kept over for the next call; false at the end of the stream, on a
                            decoding error or when the request was met */
};

/* As readPipeline, but every byte one call delivers is of one link: a step
 * of another link than the bytes before it in the call is kept over for
 * the next call. Reading on after each such short count gives the bytes
 * readPipeline gives, so a decoder that hands its bytes on (parallel
 * decoding's workers) can say which link each of them is of. */
int32_t readPipelineWithinLink(DecodePipeline *pipeline, unsigned char *destination,
                               int32_t byteCount, PipelineLinkRun *run);

/* Moves the pipeline to frame `frame` of the whole stream (all links),
 * with nothing left over; true when the source did (seekSource). */
bool seekPipeline(DecodePipeline *pipeline, int64_t frame);

/* The frame of the whole stream the source says its next step starts at
 * (sourceFramePosition); -1 when it cannot say. */
int64_t pipelineSourceFrame(DecodePipeline *pipeline);

/* Where in the file the source stands (sourceLandmark). */
int64_t pipelineLandmark(DecodePipeline *pipeline);

/* Frames the pipeline's file plans for decoding on several threads: the
 * whole stream's length as the library's open learned it, for a file whose
 * source can have siblings (audio_source.h: one seekable Ogg Vorbis file
 * whose links all have the pipeline's rate and channel count, so that a
 * step passes the channel and rate stages untouched, or one FLAC in Ogg
 * stream, its length from the header or its last granule position); 0
 * for every other file (Opus, chains of segments, pipes and files of 2 GiB
 * or more), which decodes on one thread. The plan is the library's: a file
 * may decode to more or fewer frames. */
int64_t framesPlannedForSiblings(DecodePipeline *pipeline);

/* Frees the stages and the source's state; closes the file unless the
 * source is a sibling's. */
void closePipeline(DecodePipeline *pipeline);

#endif
