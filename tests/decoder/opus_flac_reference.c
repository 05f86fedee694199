/*
 * The native reference for Ogg Opus and FLAC in Ogg: Debian's own opusfile
 * (op_read_float) and libFLAC, built for Linux, decode a file to raw
 * little-endian 32-bit floats at the +/-1.0 scale, interleaved (Opus in
 * the Vorbis channel order, as opusfile gives it; FLAC samples of b bits as
 * sample / 2^(b-1), which is exact up to 24 bits).
 *
 *     opus_flac_reference IN OUT.f32
 *
 * Prints "RATE CHANNELS FRAMES" (those of the first link; a file whose
 * links differ in channels is refused, exit 2).
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <FLAC/stream_decoder.h>
#include <opusfile.h>

static FILE *output;
static long long frames;
static int channels;
static unsigned rate;

static int decode_opus(const char *path) {
  int error = 0;
  OggOpusFile *file = op_open_file(path, &error);
  if (file == NULL) return 1;
  channels = op_channel_count(file, 0);
  rate = 48000;
  static float pcm[120 * 48 * 255];
  for (;;) {
    int link = 0;
    int got = op_read_float(file, pcm, (int)(sizeof pcm / sizeof pcm[0]), &link);
    if (got == OP_HOLE) continue;
    if (got < 0) {
      op_free(file);
      return 1;
    }
    if (got == 0) break;
    if (op_channel_count(file, link) != channels) {
      op_free(file);
      return 2;
    }
    fwrite(pcm, sizeof(float), (size_t)got * channels, output);
    frames += got;
  }
  op_free(file);
  return 0;
}

static FLAC__StreamDecoderWriteStatus write_frame(const FLAC__StreamDecoder *decoder,
                                                  const FLAC__Frame *frame,
                                                  const FLAC__int32 *const buffer[], void *data) {
  (void)decoder;
  (void)data;
  float scale = 1.0f;
  for (unsigned b = 1; b < frame->header.bits_per_sample; ++b) scale *= 0.5f;
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    for (unsigned c = 0; c < frame->header.channels; ++c) {
      float value = (float)buffer[c][i] * scale;
      fwrite(&value, sizeof value, 1, output);
    }
  }
  frames += frame->header.blocksize;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

static void metadata(const FLAC__StreamDecoder *decoder, const FLAC__StreamMetadata *block,
                     void *data) {
  (void)decoder;
  (void)data;
  if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
    channels = (int)block->data.stream_info.channels;
    rate = block->data.stream_info.sample_rate;
  }
}

static void error(const FLAC__StreamDecoder *decoder, FLAC__StreamDecoderErrorStatus status,
                  void *data) {
  (void)decoder;
  (void)status;
  (void)data;
}

static int decode_flac(const char *path) {
  FLAC__StreamDecoder *decoder = FLAC__stream_decoder_new();
  if (decoder == NULL) return 1;
  if (FLAC__stream_decoder_init_ogg_file(decoder, path, write_frame, metadata, error, NULL) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_delete(decoder);
    return 1;
  }
  int ok = FLAC__stream_decoder_process_until_end_of_stream(decoder);
  FLAC__stream_decoder_delete(decoder);
  return ok && channels > 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: opus_flac_reference IN OUT.f32\n");
    return 1;
  }
  unsigned char head[64] = {0};
  FILE *in = fopen(argv[1], "rb");
  if (in == NULL) return 1;
  size_t got = fread(head, 1, sizeof head, in);
  fclose(in);
  output = fopen(argv[2], "wb");
  if (output == NULL) return 1;
  /* The first packet of the first page tells the codec. */
  int result = got >= 36 && memcmp(head + 28, "OpusHead", 8) == 0 ? decode_opus(argv[1])
                                                                  : decode_flac(argv[1]);
  fclose(output);
  if (result != 0) {
    fprintf(stderr, "opus_flac_reference: %s not decoded (%d)\n", argv[1], result);
    return result;
  }
  printf("%u %d %lld\n", rate, channels, frames);
  return 0;
}
