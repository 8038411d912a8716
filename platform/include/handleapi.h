// Handles: closing and duplicating them.
#pragma once

#include "winnt.h"

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002

extern "C" {
// NULL, INVALID_HANDLE_VALUE or a handle already closed: FALSE with ERROR_INVALID_HANDLE.
// The object goes when its last handle (and its last waiter) goes.
BOOL WINAPI CloseHandle(HANDLE hObject);
// Within the calling process only (both process handles GetCurrentProcess()).
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
}
