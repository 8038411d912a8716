// Accounts as the platform names them: the SID of this process's account (its token) and the
// members of the local group Administrators, from the POSIX account database.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accounts.h"
#include "crtwide.h"
#include "lm.h"
#include "platform/src/kernel/errors.h"
#include "securitybaseapi.h"

namespace {

using platform::kernel::WithLastError;
using platform::kernel::Guarded;

// An account is S-1-22-1-<uid>: revision, two subauthorities, the identifier authority 22
// ("Unix User"), then 1 and the uid.
constexpr DWORD kAccountSidLength = 16;
constexpr BYTE kUnixUserAuthority = 22;
constexpr DWORD kUnixUserRid = 1;

// `out` needs room for kAccountSidLength bytes: 8 of header, then two 4-byte numbers. Uid 1000
// gives 01 02 00 00 00 00 00 16, then 01 00 00 00, then E8 03 00 00.
void WriteAccountSid(uid_t uid, BYTE* out) {
  const BYTE header[8] = {SID_REVISION, 2, 0, 0, 0, 0, 0, kUnixUserAuthority};
  std::memcpy(out, header, sizeof header);
  const DWORD subAuthorities[2] = {kUnixUserRid, static_cast<DWORD>(uid)};
  std::memcpy(out + sizeof header, subAuthorities, sizeof subAuthorities);  // little-endian, as on Windows
}

bool IsPseudoToken(HANDLE token) { return token == GetCurrentProcessToken() || token == GetCurrentThreadEffectiveToken(); }

// Root, then the members the group lists, each once; a member without an account is left out.
std::vector<uid_t> AdministratorUids() {
  // Root is seeded first, so the result is never empty, even when the group is missing.
  std::vector<uid_t> uids{0};
  const std::string groupName = platform::AdministratorsGroup();
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  // The strings of `entry` live in `buffer`, so it must outlast the member loop; ERANGE means they
  // did not fit, and the size goes 16384, 32768 and so on.
  while (getgrnam_r(groupName.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found) return uids;
  for (char** member = found->gr_mem; member && *member; ++member) {
    // A buffer of its own: `member` still points into `buffer`, which a lookup there would
    // overwrite.
    std::vector<char> accountBuffer(16384);
    passwd account{};
    passwd* user = nullptr;
    // An unknown name returns 0 with a null `user`, so both are tested.
    if (getpwnam_r(*member, &account, accountBuffer.data(), accountBuffer.size(), &user) != 0 || !user) continue;
    // Compared by uid, since two names can share one.
    if (std::find(uids.begin(), uids.end(), user->pw_uid) == uids.end()) uids.push_back(user->pw_uid);
  }
  return uids;
}

bool IsLocalMachine(LPCWSTR server) { return !server || !server[0]; }

}  // namespace

extern "C" {

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  return Guarded(FALSE, [&] {
    if (!IsPseudoToken(TokenHandle)) return WithLastError(ERROR_INVALID_HANDLE, FALSE);
    if (TokenInformationClass != TokenUser || !ReturnLength) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
    const DWORD needed = sizeof(TOKEN_USER) + kAccountSidLength;
    *ReturnLength = needed;
    // The size is stored before this test, so a caller can ask with a null buffer, allocate and
    // call again.
    if (!TokenInformation || TokenInformationLength < needed) return WithLastError(ERROR_INSUFFICIENT_BUFFER, FALSE);
    auto* user = static_cast<TOKEN_USER*>(TokenInformation);
    // The SID sits right behind the structure in the caller's buffer and Sid points at it, so it
    // lives only as long as that buffer.
    BYTE* sid = static_cast<BYTE*>(TokenInformation) + sizeof(TOKEN_USER);
    WriteAccountSid(geteuid(), sid);
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return TRUE;
  });
}

NET_API_STATUS WINAPI NetLocalGroupGetMembers(LPCWSTR servername, LPCWSTR localgroupname, DWORD level, LPBYTE* bufptr,
                                              DWORD, LPDWORD entriesread, LPDWORD totalentries, PDWORD_PTR) {
  return Guarded<NET_API_STATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> NET_API_STATUS {
    // Past this check the outputs are cleared, so a later failure leaves a null buffer and zero
    // counts.
    if (!localgroupname || !bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    *entriesread = *totalentries = 0;
    if (!IsLocalMachine(servername)) return NERR_InvalidComputer;
    if (level != 0) return ERROR_INVALID_LEVEL;
    if (_wcsicmp(localgroupname, u"Administrators") != 0) return NERR_GroupNotFound;

    const std::vector<uid_t> uids = AdministratorUids();
    // One block holds the pointer array, then the SIDs. With 8-byte pointers and three members the
    // array takes 24 bytes and the SIDs start at 24, 40 and 56, 72 bytes in all.
    const size_t arrayBytes = uids.size() * sizeof(LOCALGROUP_MEMBERS_INFO_0);
    auto* buffer = static_cast<BYTE*>(std::malloc(arrayBytes + uids.size() * kAccountSidLength));
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    auto* members = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_0*>(buffer);
    for (size_t i = 0; i < uids.size(); ++i) {
      BYTE* sid = buffer + arrayBytes + i * kAccountSidLength;
      WriteAccountSid(uids[i], sid);
      members[i].lgrmi0_sid = sid;
    }
    *bufptr = buffer;
    *entriesread = *totalentries = static_cast<DWORD>(uids.size());
    return NERR_Success;
  });
}

// Pairs with the malloc in NetLocalGroupGetMembers: one call releases the array and its SIDs, so a
// single lgrmi0_sid must not be passed. Null is accepted.
NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer) {
  std::free(Buffer);
  return NERR_Success;
}

}  // extern "C"
