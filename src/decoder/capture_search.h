/*
 * The probe's first stage: the cheap look at the start of a file that turns
 * away what the decoder library's open could never take, without starting
 * the library.
 *
 * libvorbisfile's open takes the first Ogg page that begins within the
 * first 64 KiB of the file and skips whatever lies before it: an ID3v2 tag,
 * a RIFF header, junk of any kind. (Its header fetch asks for the next page
 * with a search bound of its CHUNKSIZE, 65536 bytes, from offset 0; a page
 * that begins at offset 65535 is found, one at 65536 is not.) So the first
 * stage answers yes exactly when the capture pattern begins below that
 * bound, and the library's open decides the rest. Skipping an ID3v2 tag by
 * the size its header declares would refuse files that the open takes (a
 * tag whose stated size runs past the page behind it) and accept none that
 * it refuses, so a tag is scanned like any other bytes in front.
 */
#ifndef OGGVORBIS_FLT_CAPTURE_SEARCH_H
#define OGGVORBIS_FLT_CAPTURE_SEARCH_H

#include <windows.h>

/* Bytes from the start of a file within which the library's open looks for
 * the beginning of the first page. */
enum { libraryFirstPageSearchBytes = 65536 };

/* True when the Ogg capture pattern "OggS" begins at an offset below
 * libraryFirstPageSearchBytes. Reads the file through the handle from its
 * current position, which must be the start, in small steps, and stops at
 * the first pattern, a failed read or the end of the file. Reads at most
 * libraryFirstPageSearchBytes + 3 bytes; leaves the handle open. */
bool capturePatternWithinOpenSearch(HANDLE file);

#endif
