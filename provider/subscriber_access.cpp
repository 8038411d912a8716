#include "provider/subscriber_access.h"

#include <lm.h>
#include <securitybaseapi.h>

#include <cstring>
#include <new>
#include <vector>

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

bool IsWellKnownAllowed(const BYTE* pSid) {
  if (std::memcmp(pSid + 2, kNtAuthority, sizeof(kNtAuthority)) != 0) return false;
  for (const AllowedSid& allowed : kAllowed) {
    if (allowed.count != pSid[1]) continue;
    bool same = true;
    for (BYTE i = 0; i < allowed.count; ++i) same = same && SubAuthority(pSid, i) == allowed.subAuthorities[i];
    if (same) return true;
  }
  return false;
}

// The SID of the account `token` stands for; empty when it cannot be read.
std::vector<BYTE> TokenUserSid(HANDLE token) {
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  if (needed < sizeof(TOKEN_USER)) return {};
  std::vector<BYTE> buffer(needed);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// Frees a buffer of the LAN Manager functions.
struct NetBuffer {
  LPBYTE data = nullptr;
  ~NetBuffer() {
    if (data) NetApiBufferFree(data);
  }
};

// Whether the SID is one of the members of the local group Administrators. A list that
// cannot be read admits nobody.
bool IsAdministrator(PSID sid) {
  NetBuffer members;
  DWORD read = 0, total = 0;
  if (NetLocalGroupGetMembers(nullptr, TEXT("Administrators"), 0, &members.data, MAX_PREFERRED_LENGTH, &read, &total,
                              nullptr) != NERR_Success)
    return false;
  const auto* list = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_0*>(members.data);
  for (DWORD i = 0; i < read; ++i) {
    if (EqualSid(list[i].lgrmi0_sid, sid)) return true;
  }
  return false;
}

HRESULT CheckWellFormedSid(const BYTE* pSid) {
  if (IsWellKnownAllowed(pSid)) return WBEM_S_NO_ERROR;
  const PSID sid = const_cast<BYTE*>(pSid);
  const std::vector<BYTE> service = TokenUserSid(GetCurrentProcessToken());
  if (!service.empty() && EqualSid(const_cast<BYTE*>(service.data()), sid)) return WBEM_S_NO_ERROR;
  return IsAdministrator(sid) ? WBEM_S_NO_ERROR : WBEM_E_ACCESS_DENIED;
}

}  // namespace

HRESULT CheckSubscriberSid(LONG lSidLength, const BYTE* pSid) noexcept {
  try {
    if (!pSid) {
      const std::vector<BYTE> caller = TokenUserSid(GetCurrentThreadEffectiveToken());
      return caller.empty() ? WBEM_E_ACCESS_DENIED : CheckWellFormedSid(caller.data());
    }
    if (lSidLength < kSidHeaderSize || pSid[0] != kSidRevision || pSid[1] > kMaxSubAuthorities ||
        lSidLength != kSidHeaderSize + 4 * pSid[1]) {
      return WBEM_E_INVALID_PARAMETER;
    }
    return CheckWellFormedSid(pSid);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
