// Local memory and the rest of the base API that has no header of its own.
#pragma once

#include "winnt.h"
#include "heapapi.h"

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

extern "C" {
// Only fixed memory: the handle is the pointer.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL on success (also for NULL); the memory itself when it is not a LocalAlloc block.
HLOCAL WINAPI LocalFree(HLOCAL hMem);
SIZE_T WINAPI LocalSize(HLOCAL hMem);
}
