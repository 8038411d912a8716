// Task memory: the C heap. A zero-byte request still returns a unique block.
#include <cstdlib>

#include "combaseapi.h"

extern "C" LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

extern "C" LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);  // NULL on failure leaves pv allocated, as documented
}

extern "C" void CoTaskMemFree(LPVOID pv) { std::free(pv); }
