/*
 * A Vorbis I stream whose audio uses floor type 0 (line spectral pairs),
 * which no current encoder writes. Built bit by bit with libogg's packer:
 * mono, 44.1 kHz, short blocks only, a floor-0 curve of order 4 on every
 * block and a small residue of +/-1 values under it, all from a fixed
 * seed. The stream is valid for any Vorbis I decoder.
 */
#ifndef OVF_FLOOR0_STREAM_H
#define OVF_FLOOR0_STREAM_H

#include <vector>

/* The whole file: three header pages, then audio pages; blocks audio
 * packets, each of 128 frames once the first has primed the decoder. */
std::vector<unsigned char> floor0Stream(int blocks);

#endif
