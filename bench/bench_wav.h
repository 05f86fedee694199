/*
 * The little WAV handling the benchmark programs need: read the header of a
 * canonical PCM or float WAV file and stream its data, write a 32-bit float
 * WAV file. Plain stdio with large buffers, so file I/O costs the same in
 * every program that is compared.
 */
#ifndef OVF_BENCH_WAV_H
#define OVF_BENCH_WAV_H

#include <stdint.h>
#include <stdio.h>

/* An open WAV file being read. Owned by the caller; closeWavInput frees it. */
struct WavInput {
  FILE *file = nullptr; /* positioned inside the data chunk */
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  uint16_t formatTag = 0;     /* 1 integer PCM, 3 IEEE float */
  uint32_t dataBytesLeft = 0; /* bytes of the data chunk not read yet */
};

/* Opens path and reads up to the start of its data chunk. False (and
 * nothing open) when the file is missing or not a WAV file. */
bool openWavInput(const char *path, WavInput *wav);

/* Reads up to byteCount data bytes; returns how many were read. */
uint32_t readWavData(WavInput *wav, void *buffer, uint32_t byteCount);

void closeWavInput(WavInput *wav);

/* Writes a 44-byte header for a 32-bit float WAV file whose data size is
 * filled in by finishFloatWav. */
bool writeFloatWavHeader(FILE *file, uint32_t sampleRate, uint16_t channels);

/* Patches the RIFF and data sizes once dataBytes bytes of samples follow
 * the header. */
bool finishFloatWav(FILE *file, uint32_t dataBytes);

/* Large stdio buffer for a bench file: the same in every program. */
void useLargeBuffer(FILE *file);

#endif
