// BSTR: a heap block of [8-byte header whose last 4 bytes are the byte length][text][2-byte
// null]. The BSTR points at the text; NULL is the empty string.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crtwide.h"
#include "oleauto.h"

namespace {

constexpr size_t kHeader = 8;
// Lengths are 32-bit byte counts; stay clear of the top so header + text + null never wraps.
constexpr size_t kMaxBytes = 0x7FFFFFF0u;

char* BlockOf(BSTR b) { return reinterpret_cast<char*>(b) - kHeader; }

// Allocates a BSTR of `bytes` bytes whose contents are zero, or NULL.
BSTR AllocateBytes(size_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  auto* block = static_cast<char*>(std::calloc(1, kHeader + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const auto length = static_cast<uint32_t>(bytes);
  std::memcpy(block + kHeader - sizeof(uint32_t), &length, sizeof length);
  return reinterpret_cast<BSTR>(block + kHeader);
}

BSTR AllocateCopy(const void* source, size_t bytes) {
  BSTR b = AllocateBytes(bytes);
  if (b && source) std::memcpy(b, source, bytes);
  return b;
}

}  // namespace

extern "C" BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return AllocateCopy(psz, wcslen(psz) * sizeof(OLECHAR));
}

extern "C" BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return AllocateCopy(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

extern "C" BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocateCopy(psz, len); }

extern "C" UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t length;
  std::memcpy(&length, BlockOf(bstr) + kHeader - sizeof(uint32_t), sizeof length);
  return length;
}

extern "C" UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

extern "C" void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(BlockOf(bstrString));
}

// psz may point into *pbstr: the new string is built before the old one is freed.
extern "C" INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  const size_t bytes = static_cast<size_t>(len) * sizeof(OLECHAR);
  BSTR fresh;
  if (psz) {
    fresh = AllocateCopy(psz, bytes);
  } else {
    // Keeps as much of the old contents as the new length holds.
    fresh = AllocateBytes(bytes);
    if (fresh && *pbstr) {
      const size_t keep = SysStringByteLen(*pbstr);
      std::memcpy(fresh, *pbstr, keep < bytes ? keep : bytes);
    }
  }
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

// A NULL psz makes *pbstr NULL (the empty BSTR).
extern "C" INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  if (!psz) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(wcslen(psz)));
}
