/*
 * Keeps one error code per thread, zero until that thread sets it.
 */
#include "errhandlingapi.h"

namespace {
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD WINAPI GetLastError() { return t_lastError; }
extern "C" void WINAPI SetLastError(DWORD error) { t_lastError = error; }
