/*
 * Fault injection into the loaded module: its imports of the Win32 file,
 * memory and thread calls, and of the C runtime's heap and stream calls, are
 * redirected (see import_patch.h) to wrappers that count every call, can
 * make a chosen call fail, and keep count of live blocks and threads, so a
 * test can tell exactly what a failing call left behind. The module's
 * workers call some of them on their own threads: the counts are kept with
 * interlocked operations.
 */
#ifndef OVF_MODULE_FAULTS_H
#define OVF_MODULE_FAULTS_H

#include <windows.h>
#include <stdint.h>

enum FaultedCall {
  faultCreateFile = 0,
  faultReadFile,
  faultWriteFile,
  faultSetFilePointer,
  faultGetFileSizeEx,
  faultGetFileType,
  faultLocalAlloc,
  faultFopen,
  faultFread,
  faultFseek,
  faultCreateEvent, /* CreateEventA */
  faultCreateThread,
  faultedCallCount
};

enum FaultKind {
  failOutright = 0, /* the call fails and moves nothing */
  shortTransfer = 1 /* ReadFile, WriteFile, fread: success, half the bytes */
};

/* What a module may leave behind. */
struct Leftovers {
  long fileHandles;    /* CreateFileA handles the module has not closed */
  long localBlocks;    /* LocalAlloc blocks the module has not freed */
  long heapBlocks;     /* C runtime heap blocks the module has not freed */
  long openStreams;    /* fopen streams the module has not closed */
  long runningThreads; /* threads the module started that have not ended */
  long syncHandles;    /* CreateEventA and CreateThread handles the module
                            has not closed */
};

bool operator==(const Leftovers &a, const Leftovers &b);

/* Redirects the module's imports; false if one of the file or memory calls
 * is not imported (then nothing is redirected). */
bool installModuleFaults(HMODULE module);
void removeModuleFaults();

/* Zeroes the call counts and disarms any failure. */
void resetFaultCounts();
uint32_t faultCallCount(FaultedCall call);
/* The callNumber-th call from now (1 = next) fails as told; 0 disarms. */
void armFault(FaultedCall call, uint32_t callNumber, FaultKind kind);
/* Whether the armed failure has happened. */
bool faultFired();

Leftovers currentLeftovers();

const char *faultedCallName(FaultedCall call);

#endif
