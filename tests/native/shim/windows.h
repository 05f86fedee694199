/*
 * A stand-in for the few Win32 kernel services that the settings, writer,
 * reader and probe sources call, so that those sources build unchanged for
 * the Linux host under the sanitizers. Test tree only: the Windows module is
 * built against the real headers and never sees this file.
 *
 * Files are POSIX descriptors behind small handles; share modes are honoured
 * between handles of this process, so an exclusive open behaves as on
 * Windows. Threads, events, critical sections and condition variables are
 * thin mappings onto POSIX threads, so the sanitizers see the reader's and
 * the writer's workers.
 * win32_shim_control.h counts live handles, blocks and threads and can make
 * the n-th call of a service fail.
 */
#ifndef OVF_NATIVE_SHIM_WINDOWS_H
#define OVF_NATIVE_SHIM_WINDOWS_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define WINAPIV

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef unsigned int UINT;
typedef int INT;
typedef char CHAR;
typedef size_t SIZE_T;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t DWORD_PTR;
typedef DWORD_PTR *PDWORD_PTR;
typedef LONG *PLONG;
typedef DWORD *LPDWORD;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *HANDLE;
typedef void *HLOCAL;
typedef struct OvfShimWindow *HWND;
typedef struct OvfShimInstance *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
/* Offset and OffsetHigh are honoured by ReadFile: a read at that position
 * (pread), which leaves the file position where it was; at or past the end
 * it fails with ERROR_HANDLE_EOF, as on Windows. */
typedef struct {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
typedef struct OvfShimSecurityAttributes *LPSECURITY_ATTRIBUTES;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

typedef struct {
  pthread_mutex_t mutex; /* recursive, as a critical section is */
} CRITICAL_SECTION;

typedef struct {
  pthread_cond_t condition;
} CONDITION_VARIABLE;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

/* Only the field the sources read. */
typedef struct _SYSTEM_INFO {
  DWORD dwNumberOfProcessors;
} SYSTEM_INFO, *LPSYSTEM_INFO;

#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_SHARING_VIOLATION 32
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_FOUND 1168
#define ERROR_TIMEOUT 1460

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4u

#ifdef __cplusplus
extern "C" {
#endif

HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
DWORD GetFileType(HANDLE file);
BOOL CloseHandle(HANDLE object);
BOOL DeleteFileA(LPCSTR fileName);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);
DWORD GetTickCount(void);

/* Threads and events over pthreads. Their handles count among the open
 * handles and are closed with CloseHandle; a thread is signalled once it has
 * ended (a thread waited for has been joined). WaitForSingleObject takes a
 * thread or an event handle, and INFINITE or 0 only. */
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
void Sleep(DWORD milliseconds);
BOOL SwitchToThread(void);
/* The program is its own module here: a fixed handle, and the reference
 * count is only counted. FreeLibraryAndExitThread ends the calling thread. */
BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE *module);
BOOL FreeLibrary(HMODULE module);
void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);
/* The stand-in starts a thread at once even when asked to start it
 * suspended; ResumeThread then does nothing. Priorities are only kept. */
#define CREATE_SUSPENDED 0x4u
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
DWORD ResumeThread(HANDLE thread);
/* Nothing a thread of the stand-in waits in can be cancelled: FALSE. */
BOOL CancelSynchronousIo(HANDLE thread);
int GetThreadPriority(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int priority);
HANDLE GetCurrentThread(void);
HANDLE GetCurrentProcess(void);
/* One bit per online processor, or per processor of the test's override. */
BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask);
void GetSystemInfo(LPSYSTEM_INFO info);
BOOL QueryPerformanceCounter(LARGE_INTEGER *counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);
DWORD GetLastError(void);
void SetLastError(DWORD error);
/* At most 1024 bytes are written, the terminating zero included. */
int wsprintfA(LPSTR buffer, LPCSTR format, ...);
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list arguments);
int lstrlenA(LPCSTR text);
/* Copies at most length - 1 characters and always terminates (length > 0). */
LPSTR lstrcpynA(LPSTR destination, LPCSTR source, int length);

void InitializeCriticalSection(CRITICAL_SECTION *section);
/* The spin count is only kept. */
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION *section, DWORD spinCount);
void DeleteCriticalSection(CRITICAL_SECTION *section);
void EnterCriticalSection(CRITICAL_SECTION *section);
void LeaveCriticalSection(CRITICAL_SECTION *section);
void InitializeConditionVariable(CONDITION_VARIABLE *condition);
/* INFINITE, or a timeout after which it returns FALSE with ERROR_TIMEOUT. */
BOOL SleepConditionVariableCS(CONDITION_VARIABLE *condition, CRITICAL_SECTION *section,
                              DWORD milliseconds);
void WakeConditionVariable(CONDITION_VARIABLE *condition);
void WakeAllConditionVariable(CONDITION_VARIABLE *condition);

#ifdef __cplusplus
}
#endif

#define ZeroMemory(destination, length) memset((destination), 0, (length))
#define CopyMemory(destination, source, length) memcpy((destination), (source), (length))
#define RtlZeroMemory ZeroMemory
#define RtlCopyMemory CopyMemory
#define MoveMemory(destination, source, length) memmove((destination), (source), (length))

#include <string.h>

#endif
