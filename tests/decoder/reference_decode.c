/*
 * An independent decoding for the reader's checks, built natively against
 * the system's libvorbisfile: writes every frame of every link as raw 32-bit
 * floats (nominal range +/-1.0), interleaved in the first link's channel
 * count; a later link with fewer channels is padded with silence, one with
 * more gives its first channels.
 *
 *   reference_decode IN.ogg OUT.f32 [--stream | --rate RATE]
 *
 * --stream reads the file without seeking, as from a pipe. --rate resamples
 * a file of one link to RATE with speexdsp's resampler, built natively from
 * the same source as the module's, at the same quality: the delay skipped,
 * the tail flushed with silence up to round(frames x RATE / rate) frames.
 * Prints "RATE CHANNELS FRAMES" of the first link (after resampling) and
 * the whole file.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <speex/speex_resampler.h>
#include <vorbis/vorbisfile.h>

static size_t readStdio(void *into, size_t size, size_t count, void *stream) {
  return fread(into, size, count, (FILE *)stream);
}

static int closeStdio(void *stream) { return fclose((FILE *)stream); }

/* Resamples every channel of the decoded link, frames long, to outputRate
 * and writes it interleaved. Returns the frames written, or -1. */
static long long writeResampled(FILE *out, float **link, int channels, long long frames, long rate,
                                long outputRate) {
  long long wanted = (2 * frames * outputRate + rate) / (2 * (long long)rate);
  int error = 0;
  SpeexResamplerState *resampler =
      speex_resampler_init((spx_uint32_t)channels, (spx_uint32_t)rate, (spx_uint32_t)outputRate,
                           SPEEX_RESAMPLER_QUALITY_DESKTOP, &error);
  if (resampler == NULL) return -1;
  speex_resampler_skip_zeros(resampler);
  float *interleaved = calloc((size_t)(wanted * channels + 1), sizeof(float));
  speex_resampler_set_output_stride(resampler, (spx_uint32_t)channels);
  for (int c = 0; c < channels; ++c) {
    spx_uint32_t taken = (spx_uint32_t)frames, given = (spx_uint32_t)wanted;
    speex_resampler_process_float(resampler, (spx_uint32_t)c, link[c], &taken, interleaved + c,
                                  &given);
    spx_uint32_t silence = 0x7FFFFFFF, tail = (spx_uint32_t)wanted - given;
    speex_resampler_process_float(resampler, (spx_uint32_t)c, NULL, &silence,
                                  interleaved + c + (size_t)given * channels, &tail);
    if ((long long)(given + tail) != wanted) wanted = -1;
  }
  speex_resampler_destroy(resampler);
  if (wanted > 0) fwrite(interleaved, sizeof(float), (size_t)(wanted * channels), out);
  free(interleaved);
  return wanted;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: reference_decode IN.ogg OUT.f32 [--stream | --rate RATE]\n");
    return 2;
  }
  int asStream = argc > 3 && strcmp(argv[3], "--stream") == 0;
  long outputRate = argc > 4 && strcmp(argv[3], "--rate") == 0 ? atol(argv[4]) : 0;
  FILE *in = fopen(argv[1], "rb");
  if (in == NULL) {
    fprintf(stderr, "reference_decode: cannot open %s\n", argv[1]);
    return 1;
  }
  OggVorbis_File file;
  ov_callbacks streamCallbacks = {readStdio, NULL, closeStdio, NULL};
  int opened = asStream ? ov_open_callbacks(in, &file, NULL, 0, streamCallbacks)
                        : ov_open(in, &file, NULL, 0);
  if (opened != 0) {
    fprintf(stderr, "reference_decode: %s is not Ogg Vorbis (%d)\n", argv[1], opened);
    fclose(in);
    return 1;
  }
  FILE *out = fopen(argv[2], "wb");
  if (out == NULL) {
    fprintf(stderr, "reference_decode: cannot create %s\n", argv[2]);
    ov_clear(&file);
    return 1;
  }
  vorbis_info *first = ov_info(&file, -1);
  long rate = first->rate;
  int channels = first->channels;
  float *frame = calloc((size_t)channels, sizeof(float));
  long long frames = 0;
  if (outputRate > 0) {
    if (ov_streams(&file) != 1) {
      fprintf(stderr, "reference_decode: --rate takes a file of one link\n");
      return 1;
    }
    long long total = ov_pcm_total(&file, -1);
    float **link = calloc((size_t)channels, sizeof(float *));
    for (int c = 0; c < channels; ++c) link[c] = calloc((size_t)total + 1, sizeof(float));
    for (;;) {
      float **pcm = NULL;
      long got = ov_read_float(&file, &pcm, 4096, NULL);
      if (got == OV_HOLE) continue;
      if (got <= 0 || frames + got > total) break;
      for (int c = 0; c < channels; ++c)
        memcpy(link[c] + frames, pcm[c], (size_t)got * sizeof(float));
      frames += got;
    }
    frames = writeResampled(out, link, channels, frames, rate, outputRate);
    for (int c = 0; c < channels; ++c) free(link[c]);
    free(link);
    free(frame);
    ov_clear(&file);
    if (fclose(out) != 0 || frames < 0) return 1;
    printf("%ld %d %lld\n", outputRate, channels, frames);
    return 0;
  }
  for (;;) {
    float **pcm = NULL;
    int link = 0;
    long got = ov_read_float(&file, &pcm, 4096, &link);
    if (got == OV_HOLE) continue;
    if (got <= 0) break;
    int linkChannels = ov_info(&file, asStream ? -1 : link)->channels;
    for (long i = 0; i < got; ++i) {
      for (int c = 0; c < channels; ++c) frame[c] = c < linkChannels ? pcm[c][i] : 0.0f;
      fwrite(frame, sizeof(float), (size_t)channels, out);
    }
    frames += got;
  }
  free(frame);
  ov_clear(&file);
  if (fclose(out) != 0) return 1;
  printf("%ld %d %lld\n", rate, channels, frames);
  return 0;
}
