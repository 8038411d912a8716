// Who administers the machine: root, this process's account, and the members of the group
// the machine's configuration names.
#include <gtest/gtest.h>

#include <unistd.h>

#include "accounts.h"
#include "testing/machine_root.h"
#include "testing/test_account.h"
#include "windows.h"

namespace {

// Checks the administrator rule with root and the process's own account, then with a temporary
// account in a temporary group. That account is refused while the group name is the default and
// accepted once NameAdministratorsGroup has written the temporary group's name to the registry.
// The value is stored as REG_SZ with its terminating null counted in bytes, so a three-letter name
// takes (3 + 1) * 2 = 8.
void NameAdministratorsGroup(const std::u16string& group) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, platform::kAdministratorsGroupKey, platform::kAdministratorsGroupValue,
                            REG_SZ, group.c_str(), static_cast<DWORD>((group.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
}

TEST(Accounts, RootAndTheServicesOwnAccountAreAdministrators) {
  qxtesting::ScopedMachineRoot root;
  EXPECT_EQ(platform::AdministratorsGroup(), "sudo");
  EXPECT_TRUE(platform::IsAdministratorAccount(0));
  EXPECT_TRUE(platform::IsAdministratorAccount(geteuid()));
}

TEST(Accounts, AnotherAccountIsAnAdministratorOnlyAsAMemberOfTheNamedGroup) {
  qxtesting::ScopedMachineRoot root;
  std::string whyNot;
  // The group comes first because the account is created as its member. If either cannot be made,
  // the test is skipped with the reason in whyNot.
  auto group = qxtesting::ScopedTestGroup::Create("adm", whyNot);
  if (!group) GTEST_SKIP() << whyNot;
  auto account = qxtesting::ScopedTestAccount::Create("acct", {group->name()}, whyNot);
  if (!account) GTEST_SKIP() << whyNot;
  EXPECT_TRUE(platform::IsMemberOfGroup(account->uid(), group->name()));
  EXPECT_FALSE(platform::IsMemberOfGroup(account->uid(), "sudo"));
  EXPECT_FALSE(platform::IsMemberOfGroup(account->uid(), "qx-no-such-group"));
  EXPECT_FALSE(platform::IsAdministratorAccount(account->uid())) << "sudo is the default group";

  NameAdministratorsGroup(std::u16string(group->name().begin(), group->name().end()));
  EXPECT_EQ(platform::AdministratorsGroup(), group->name());
  EXPECT_TRUE(platform::IsAdministratorAccount(account->uid()));
}

}  // namespace
