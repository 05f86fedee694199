/*
 * The probe's first stage: the cheap look at the start of a file that turns
 * away what the reader's open could never take, without starting a codec
 * library.
 *
 * The reader's open takes the first Ogg page that begins within the first
 * firstPageSearchBytes of the file (codec_chain.h) and passes over whatever
 * lies before it: an ID3v2 tag, a RIFF header, junk of any kind. So the
 * first stage answers yes exactly when the capture pattern begins below that
 * bound, and the open decides the rest. A tag is scanned like any other
 * bytes in front.
 */
#ifndef OGGVORBIS_FLT_CAPTURE_SEARCH_H
#define OGGVORBIS_FLT_CAPTURE_SEARCH_H

#include <windows.h>

/* True when the Ogg capture pattern "OggS" begins at an offset below
 * firstPageSearchBytes. Reads the file through the handle from its current
 * position, which must be the start, and stops at the first pattern, a
 * failed read or the end of the file. Reads at most firstPageSearchBytes + 3
 * bytes; leaves the handle open. */
bool capturePatternWithinOpenSearch(HANDLE file);

#endif
