// Accounts: the token's SID and the members of Administrators, with their buffer protocols.
#include <unistd.h>

#include <lm.h>
#include <securitybaseapi.h>
#include <windows.h>

#include <vector>

#include <gtest/gtest.h>

#include "testing/machine_root.h"

namespace {

// Checks what the token and local-group queries return and how they hand over memory. The token
// test asks for the size with no buffer, fetches into a buffer of that size, and compares the
// SID's bytes with ones built from geteuid(). The group test runs under a scoped machine root,
// takes a buffer allocated by the call, and gives it back through NetApiBufferFree. Each test then
// goes through refused calls and their exact error codes.
TEST(TokenUser, IsThisAccountsUnixUserSidWithTheSizeProtocol) {
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcessToken(), TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GE(needed, sizeof(TOKEN_USER));
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(GetTokenInformation(GetCurrentThreadEffectiveToken(), TokenUser, buffer.data(), needed, &needed));
  const auto* sid = static_cast<const BYTE*>(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  const uid_t uid = geteuid();
  // The bytes are revision 1, two sub-authorities, the six-byte big-endian authority 22, then 1
  // and the uid as little-endian 32-bit numbers. Uid 1000 is 0x3E8, so its last four bytes are E8
  // 03 00 00.
  const std::vector<BYTE> expected = {1,    2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, BYTE(uid), BYTE(uid >> 8),
                                      BYTE(uid >> 16), BYTE(uid >> 24)};
  EXPECT_EQ(std::vector<BYTE>(sid, sid + GetLengthSid(const_cast<BYTE*>(sid))), expected);

  EXPECT_FALSE(GetTokenInformation(INVALID_HANDLE_VALUE, TokenUser, buffer.data(), needed, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcessToken(), TokenGroups, buffer.data(), needed, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(LocalGroupMembers, AdministratorsStartWithRootAndOtherAsksAreRefused) {
  qxtesting::ScopedMachineRoot root;
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetLocalGroupGetMembers(nullptr, TEXT("administrators"), 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total,
                                    nullptr),
            static_cast<NET_API_STATUS>(NERR_Success));
  ASSERT_GE(read, 1u);
  EXPECT_EQ(total, read);
  const BYTE rootSid[] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(EqualSid(reinterpret_cast<LOCALGROUP_MEMBERS_INFO_0*>(buffer)[0].lgrmi0_sid, const_cast<BYTE*>(rootSid)));
  EXPECT_EQ(NetApiBufferFree(buffer), static_cast<NET_API_STATUS>(NERR_Success));

  struct Case {
    const char16_t* server;
    const char16_t* group;
    DWORD level;
    NET_API_STATUS expected;
  };
  const Case refused[] = {{u"elsewhere", u"Administrators", 0, NERR_InvalidComputer},
                          {nullptr, u"Users", 0, NERR_GroupNotFound},
                          {nullptr, u"Administrators", 1, ERROR_INVALID_LEVEL}};
  for (const Case& c : refused) {
    // A non-null start value makes the null check below prove that the refused call cleared the
    // pointer. On the first row, read likewise still holds the successful call's count.
    buffer = reinterpret_cast<LPBYTE>(&read);
    EXPECT_EQ(NetLocalGroupGetMembers(c.server, c.group, c.level, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              c.expected);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(read, 0u);
  }
}

}  // namespace
