// Who may subscribe, judged for real local accounts: each account's SID comes from its own
// token, read in a child process running as that account, and this process (the service)
// judges it as AccessCheck does.
#include "provider/subscriber_access.h"

#include <grp.h>
#include <unistd.h>

#include <securitybaseapi.h>
#include <winreg.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/machine_root.h"
#include "testing/test_account.h"

namespace {

using qxtesting::ScopedTestAccount;

// The SID of the process's own account, as GetTokenInformation gives it.
std::vector<BYTE> OwnTokenSid() {
  BYTE buffer[64];
  DWORD needed = 0;
  if (!GetTokenInformation(GetCurrentProcessToken(), TokenUser, buffer, sizeof buffer, &needed)) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// The token SID of `account`, read by a child process running as it.
std::vector<BYTE> TokenSidOf(const ScopedTestAccount& account) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const int code = qxtesting::RunAs(account, [&fds] {
    close(fds[0]);
    const std::vector<BYTE> sid = OwnTokenSid();
    const bool written = !sid.empty() && write(fds[1], sid.data(), sid.size()) == static_cast<ssize_t>(sid.size());
    return written ? 0 : 1;
  });
  close(fds[1]);
  std::vector<BYTE> sid(64);
  const ssize_t got = read(fds[0], sid.data(), sid.size());
  close(fds[0]);
  if (code != 0 || got <= 0) return {};
  sid.resize(static_cast<size_t>(got));
  return sid;
}

void SetAdministratorsGroup(const std::string& name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\wmihost\\Accounts"), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  std::u16string text(name.begin(), name.end());
  EXPECT_EQ(RegSetValueExW(key, TEXT("AdministratorsGroup"), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

HRESULT Verdict(const std::vector<BYTE>& sid) {
  return CheckSubscriberSid(static_cast<LONG>(sid.size()), sid.empty() ? nullptr : sid.data());
}

TEST(SubscriberAccess, AdministratorsAreTheMembersOfTheConfiguredGroupOthersAreRefused) {
  qxtesting::ScopedMachineRoot root;
  std::string whyNot;
  if (!getgrnam("sudo")) GTEST_SKIP() << "this machine has no group sudo";
  auto group = qxtesting::ScopedTestGroup::Create("sag", whyNot);
  if (!group) GTEST_SKIP() << whyNot;
  auto plain = ScopedTestAccount::Create("sap", {}, whyNot);
  auto sudoer = plain ? ScopedTestAccount::Create("sas", {"sudo"}, whyNot) : nullptr;
  auto member = sudoer ? ScopedTestAccount::Create("sam", {group->name()}, whyNot) : nullptr;
  if (!member) GTEST_SKIP() << whyNot;

  struct Case {
    const char* who;
    const ScopedTestAccount* account;
    HRESULT byDefault;       // the administrators are sudo's members
    HRESULT withOwnGroup;    // the machine names the test's group instead
  };
  const Case cases[] = {
      {"an ordinary account", plain.get(), WBEM_E_ACCESS_DENIED, WBEM_E_ACCESS_DENIED},
      {"a member of sudo", sudoer.get(), WBEM_S_NO_ERROR, WBEM_E_ACCESS_DENIED},
      {"a member of the configured group", member.get(), WBEM_E_ACCESS_DENIED, WBEM_S_NO_ERROR},
  };
  std::vector<std::vector<BYTE>> sids;
  for (const Case& c : cases) {
    sids.push_back(TokenSidOf(*c.account));
    ASSERT_FALSE(sids.back().empty()) << c.who << ": the child could not read its token";
    EXPECT_EQ(Verdict(sids.back()), c.byDefault) << c.who;
  }
  SetAdministratorsGroup(group->name());
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Verdict(sids[i]), cases[i].withOwnGroup) << cases[i].who;
}

// Whatever the configuration: the service's own account, root, LocalSystem, and a caller
// that gives no SID (it runs as this process).
TEST(SubscriberAccess, TheServiceRootAndTheSystemAreAlwaysAllowed) {
  qxtesting::ScopedMachineRoot root;
  SetAdministratorsGroup("qxnosuchgroup");
  const std::vector<BYTE> rootSid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<BYTE> localSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_EQ(Verdict(OwnTokenSid()), WBEM_S_NO_ERROR);
  EXPECT_EQ(Verdict(rootSid), WBEM_S_NO_ERROR);
  EXPECT_EQ(Verdict(localSystem), WBEM_S_NO_ERROR);
  EXPECT_EQ(Verdict({}), WBEM_S_NO_ERROR);
}

}  // namespace
