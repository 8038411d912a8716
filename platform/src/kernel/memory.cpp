// Heap* and Local* over malloc. Each block carries its requested size in front, so HeapSize
// and LocalSize answer what the caller asked for, and foreign pointers can be refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "errhandlingapi.h"
#include "heapapi.h"
#include "winbase.h"
#include "winerror.h"

namespace {

// Hands out memory blocks that begin with a header holding a mark and the requested size, and
// gives callers the address just past it. The Heap and Local calls share the same helpers, so a
// block from one family is accepted by the other. Calls that take a block check its mark before
// they use the size or free it.
constexpr uint64_t kMagic = 0x51584D454D424C4Bull;  // "QXMEMBLK"

// Being 16 bytes long, the header leaves the caller's memory on a 16-byte boundary as well.
struct alignas(16) BlockHeader {
  uint64_t magic;
  uint64_t size;
};

BlockHeader* HeaderOf(LPCVOID memory) {
  return const_cast<BlockHeader*>(static_cast<const BlockHeader*>(memory) - 1);
}

void* Allocate(SIZE_T bytes, bool zero) {
  // Keeps the sum with the header from wrapping round to a small allocation.
  if (bytes > SIZE_MAX - sizeof(BlockHeader)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(zero ? std::calloc(1, sizeof(BlockHeader) + bytes)
                                                : std::malloc(sizeof(BlockHeader) + bytes));
  if (!header) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  header->magic = kMagic;
  header->size = bytes;
  return header + 1;
}

bool IsBlock(LPCVOID memory) { return memory && HeaderOf(memory)->magic == kMagic; }

void Free(LPVOID memory) {
  BlockHeader* header = HeaderOf(memory);
  // Wiped before the release, so a later allocation over these bytes does not inherit a valid
  // mark.
  header->magic = 0;
  std::free(header);
}

// The process heap and private heaps are one allocator; a heap handle only needs to be
// recognisable.
char g_processHeap;

}  // namespace

extern "C" {

HANDLE WINAPI GetProcessHeap() { return &g_processHeap; }

HANDLE WINAPI HeapCreate(DWORD, SIZE_T, SIZE_T) {
  void* heap = std::malloc(1);
  if (!heap) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return heap;
}

BOOL WINAPI HeapDestroy(HANDLE hHeap) {
  // The process heap is a static byte that did not come from malloc, so it must not reach free.
  if (!hHeap || hHeap == &g_processHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(hHeap);
  return TRUE;
}

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (!hHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return Allocate(dwBytes, dwFlags & HEAP_ZERO_MEMORY);
}

LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  if (!hHeap || !IsBlock(lpMem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const SIZE_T old = HeaderOf(lpMem)->size;
  if (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) {
    if (dwBytes > old) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    HeaderOf(lpMem)->size = dwBytes;
    return lpMem;
  }
  // Moves the block even to shrink it, and frees the old one last, so a failed allocation loses
  // nothing. Growing 100 to 150 with HEAP_ZERO_MEMORY copies 100 bytes and clears the 50 from
  // offset 100.
  void* grown = Allocate(dwBytes, false);
  if (!grown) return nullptr;
  std::memcpy(grown, lpMem, old < dwBytes ? old : dwBytes);
  if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old) std::memset(static_cast<char*>(grown) + old, 0, dwBytes - old);
  Free(lpMem);
  return grown;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (!lpMem) return TRUE;
  if (!hHeap || !IsBlock(lpMem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Free(lpMem);
  return TRUE;
}

SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
  if (!hHeap || !IsBlock(lpMem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // Zero is a valid block size, so failure needs another value.
    return static_cast<SIZE_T>(-1);
  }
  return HeaderOf(lpMem)->size;
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  // Flags for movable memory are refused, as the returned handle is the pointer itself.
  if (uFlags & ~UINT(LMEM_ZEROINIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Allocate(uBytes, uFlags & LMEM_ZEROINIT);
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  if (!IsBlock(hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  Free(hMem);
  return nullptr;
}

SIZE_T WINAPI LocalSize(HLOCAL hMem) {
  if (!IsBlock(hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return HeaderOf(hMem)->size;
}

}  // extern "C"
