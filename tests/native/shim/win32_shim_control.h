/*
 * Test-side controls of the native Win32 stand-in: live handle, block and
 * thread counts for leak checks, a fixed tick count, and failures injected at the
 * n-th call of a service.
 */
#ifndef OVF_NATIVE_SHIM_CONTROL_H
#define OVF_NATIVE_SHIM_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ShimService {
  shimCreateFile = 0,
  shimReadFile,
  shimWriteFile,
  shimSetFilePointer,
  shimLocalAlloc,
  shimGetFileSize,
  shimServiceCount
};

/* What an injected failure looks like to the caller. */
enum ShimFailure {
  shimFailOutright = 0, /* the call fails: FALSE, null, INVALID_... */
  shimShortTransfer = 1 /* ReadFile/WriteFile succeed but move half the bytes */
};

/* Zeroes every call count and removes every injected failure. Handles and
 * blocks stay as they are. */
void shimResetCalls(void);

/* Calls of a service since the last reset. */
uint64_t shimCallCount(enum ShimService service);

/* Makes the callNumber-th call (1 = the next one) of service fail as told.
 * One failure per service at a time; callNumber 0 removes it. */
void shimFailCall(enum ShimService service, uint64_t callNumber, enum ShimFailure how);

/* Makes every call of service from the callNumber-th on fail. */
void shimFailFromCall(enum ShimService service, uint64_t callNumber, enum ShimFailure how);

/* From now on every ReadFile that reaches byte `offset` of a file or
 * beyond delivers the bytes before it and fails, as a damaged disk does,
 * at whatever position and from whichever thread it reads; -1 removes it.
 * shimResetCalls removes it too. */
void shimFailReadsFromOffset(int64_t offset);

/* As shimFailReadsFromOffset, but such a read delivers nothing at all, as
 * a disk does that fails a whole request over a bad sector. */
void shimFailWholeReadsFromOffset(int64_t offset);

/* Handles open now, and blocks from LocalAlloc not yet freed. */
int shimOpenHandleCount(void);
long shimLiveLocalBlocks(void);

/* Threads started by CreateThread that have not ended, and module
 * references taken by GetModuleHandleExA and not yet given back (by the
 * reader's and the writer's workers alike). Thread and event handles count
 * among the open handles above. */
int shimRunningThreadCount(void);
long shimModuleReferences(void);

/* Threads whose start routine has begun to run, since the process began:
 * a test of a worker takes it before and after, to know the worker ran. */
long shimStartedThreadCount(void);

/* CloseHandle calls on a handle that was not open (double closes). */
long shimBadCloseCount(void);

/* GetProcessAffinityMask reports that many processors from now on (1 to
 * 32); 0 goes back to the real ones. */
void shimSetProcessorCount(int count);

/* GetTickCount answers value from now on; shimUseRealTicks undoes it. */
void shimFixTickCount(uint32_t value);
void shimUseRealTicks(void);

#ifdef __cplusplus
}
#endif

#endif
