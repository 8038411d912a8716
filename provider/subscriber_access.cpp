#include "provider/subscriber_access.h"

#include <cstring>

namespace {

// The fixed part of a SID: revision, subauthority count and the 6-byte identifier authority.
constexpr LONG kSidHeaderSize = 8;
constexpr BYTE kSidRevision = 1;
constexpr BYTE kMaxSubAuthorities = 15;
constexpr BYTE kNtAuthority[6] = {0, 0, 0, 0, 0, 5};

struct AllowedSid {
  BYTE count;
  DWORD subAuthorities[2];
};
// S-1-5-18 and S-1-5-32-544.
constexpr AllowedSid kAllowed[] = {{1, {18, 0}}, {2, {32, 544}}};

DWORD SubAuthority(const BYTE* pSid, BYTE index) {
  DWORD value;  // little-endian in the binary form, as on Windows
  std::memcpy(&value, pSid + kSidHeaderSize + 4 * index, sizeof(value));
  return value;
}

}  // namespace

HRESULT CheckSubscriberSid(LONG lSidLength, const BYTE* pSid) noexcept {
  if (!pSid) return WBEM_S_NO_ERROR;
  if (lSidLength < kSidHeaderSize || pSid[0] != kSidRevision || pSid[1] > kMaxSubAuthorities ||
      lSidLength != kSidHeaderSize + 4 * pSid[1]) {
    return WBEM_E_INVALID_PARAMETER;
  }
  const BYTE count = pSid[1];
  if (std::memcmp(pSid + 2, kNtAuthority, sizeof(kNtAuthority)) != 0) return WBEM_E_ACCESS_DENIED;
  for (const AllowedSid& allowed : kAllowed) {
    if (allowed.count != count) continue;
    bool same = true;
    for (BYTE i = 0; i < count; ++i) same = same && SubAuthority(pSid, i) == allowed.subAuthorities[i];
    if (same) return WBEM_S_NO_ERROR;
  }
  return WBEM_E_ACCESS_DENIED;
}
