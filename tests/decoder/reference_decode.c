/*
 * An independent decoding for the reader's checks, built natively against
 * the system's libvorbisfile: writes every frame of every link as raw 32-bit
 * floats (nominal range +/-1.0), interleaved in the first link's channel
 * count; a later link with fewer channels is padded with silence, one with
 * more gives its first channels.
 *
 *   reference_decode IN.ogg OUT.f32 [--stream]
 *
 * --stream reads the file without seeking, as from a pipe. Prints
 * "RATE CHANNELS FRAMES" of the first link and the whole file.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorbis/vorbisfile.h>

static size_t readStdio(void *into, size_t size, size_t count, void *stream) {
  return fread(into, size, count, (FILE *)stream);
}

static int closeStdio(void *stream) { return fclose((FILE *)stream); }

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: reference_decode IN.ogg OUT.f32 [--stream]\n");
    return 2;
  }
  int asStream = argc > 3 && strcmp(argv[3], "--stream") == 0;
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
