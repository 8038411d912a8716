// Another account and a machine root it does not own: its commands go to the running service
// through the service's local socket, read what the owner would read, and change nothing
// unless the machine names it an administrator. The real binary, a real second account.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/process.h"
#include "support/scoped_socket_path.h"
#include "testing/machine_root.h"
#include "testing/test_account.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::Running;
using ::host::testing::RunWmihost;
using ::host::testing::ScopedSocketPath;

constexpr int kBound = 60000;  // against a hung child only

class OtherAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    group_ = qxtesting::ScopedTestGroup::Create("sockadm", whyNot);
    if (!group_) GTEST_SKIP() << whyNot;
    account_ = qxtesting::ScopedTestAccount::Create("sock", {group_->name()}, whyNot);
    if (!account_) GTEST_SKIP() << whyNot;
  }
  Finished AsOwner(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }
  Finished AsOther(const std::vector<std::string>& args) {
    return ::host::testing::RunWmihostAs({account_->uid(), account_->gid()}, args, root_.path());
  }

  qxtesting::ScopedMachineRoot root_;
  ScopedSocketPath socket_;
  std::unique_ptr<qxtesting::ScopedTestGroup> group_;
  std::unique_ptr<qxtesting::ScopedTestAccount> account_;
};

TEST_F(OtherAccountsTest, ReadThroughTheServicesSocketAndChangeOnlyAsAnAdministrator) {
  const std::string replay = ::host::testing::WriteTextFile(root_.path(), "one.replay", "C:\\ 50\n--\n");
  Running run({"run", "--readings", replay}, root_.path());
  ASSERT_TRUE(run.WaitForErr("other accounts reach this service on " + socket_.path(), kBound));
  ASSERT_TRUE(run.WaitForErr("replayed 1 round", kBound));

  const std::vector<std::vector<std::string>> reads = {
      {"status"},
      {"thresholds", "list"},
      {"query", "--namespace", "root\\QXQ\\default", "SELECT * FROM QXVelDiskThresh"}};
  for (const auto& args : reads) {
    const Finished other = AsOther(args);
    const Finished owner = AsOwner(args);
    ASSERT_EQ(other.exitCode, 0) << args[0] << ": " << other.err;
    EXPECT_EQ(other.out, owner.out) << args[0] << " prints what the owner's command prints";
    EXPECT_NE(other.out.find("C:\\"), std::string::npos) << other.out;
  }

  const std::vector<std::string> change = {"thresholds", "set", "C:\\", "--warning", "70", "--critical", "85"};
  const Finished refused = AsOther(change);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("wmihost thresholds set: access denied: account '" + account_->name() + "'"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(AsOther({"thresholds", "list"}).out.find("80%"), std::string::npos) << "the refused change left no trace";

  // The machine names the account's group as its administrators' group: the same change goes through.
  ASSERT_EQ(AsOwner({"reg", "add", "HKLM\\SOFTWARE\\wmihost\\Accounts", "/v", "AdministratorsGroup", "/d",
                     group_->name(), "/f"})
                .exitCode,
            0);
  const Finished allowed = AsOther(change);
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "C:\\: warning 70%, critical 85% used\n");

  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().exitCode, 0);
  const Finished none = AsOther({"status"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "wmihost status: no wmihost service is running for machine root " + root_.path() +
                          " (socket " + socket_.path() + ")\n");
  EXPECT_EQ(none.out, "");
}

}  // namespace
}  // namespace host
