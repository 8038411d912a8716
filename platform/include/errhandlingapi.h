// The per-thread last error of the BOOL- and handle-returning functions.
#pragma once

#include "winnt.h"

extern "C" {
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);
}
