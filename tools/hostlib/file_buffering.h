/* Buffering of the WAV files that the host reads and writes. */
#ifndef OVF_HOSTLIB_FILE_BUFFERING_H
#define OVF_HOSTLIB_FILE_BUFFERING_H

#include <stdio.h>

/* Each fill or flush of a stdio buffer is one system call, which costs more
 * under Wine than natively; the C runtime's default of 4 KiB makes minutes
 * of audio thousands of them. */
enum { wavFileBufferBytes = 1 << 20 };

/* Gives file a buffer of wavFileBufferBytes (owned by the C runtime). */
inline void useLargeFileBuffer(FILE *file) { setvbuf(file, nullptr, _IOFBF, wavFileBufferBytes); }

#endif
