// Threads and the current process.
#pragma once

#include "winnt.h"

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259L
#endif
#define THREAD_ALL_ACCESS 0x001FFFFF

extern "C" {
// The routine runs on a new thread; its return value becomes the exit code. The handle is
// signalled when the thread has ended (after it gave up the mutexes it still owned).
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI ResumeThread(HANDLE hThread);
DWORD WINAPI GetThreadId(HANDLE Thread);
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetCurrentProcessId();
// Pseudo-handles: (HANDLE)-1 and (HANDLE)-2, valid only in the calling process/thread.
HANDLE WINAPI GetCurrentProcess();
HANDLE WINAPI GetCurrentThread();
BOOL WINAPI SwitchToThread();
// Ends the calling thread: destructors on its stack run, mutexes it owns are abandoned.
[[noreturn]] void WINAPI ExitThread(DWORD dwExitCode);
}
