// Through the real wmihost: what each subcommand leaves under a machine root is the owner's
// alone, whatever the umask, and another account can neither open the root's lock and
// shared-memory files nor create anything in its folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::Running;
using ::host::testing::RunWmihost;

// Runs the real wmihost on a temporary machine root and checks that its files stay closed to other
// accounts, in two ways. The first test sets umask 0 and has find look for group or other
// permission bits after each subcommand. The second makes a real account, lists the root while a
// service runs, and has a forked child try those paths as that account. In both, an empty string
// means nothing was reachable, so helpers report their own failures as text. The second test needs
// root and useradd, and is skipped without them.
constexpr int kBound = 60000;  // against a hung child only

class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one, so one call does both. Child processes
  // inherit the mask, which is how it reaches wmihost.
  explicit ScopedUmask(mode_t mask) : mPrevious(umask(mask)) {}
  ~ScopedUmask() { umask(mPrevious); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t mPrevious;
};

// What `find ROOT -perm /077` prints.
std::string FindOpenToOthers(const std::string& root) {
  std::string out;
  FILE* find = popen(("find '" + root + "' -perm /077").c_str(), "r");
  // A non-empty result makes the caller's comparison with "" fail, so a find that did not start
  // cannot pass for a clean root.
  if (!find) return "cannot run find";
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, find)) out.append(buffer, got);
  pclose(find);
  return out;
}

class OwnerOnlyTest : public ::testing::Test {
 protected:
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }

  // A fixture file of the test's own, owner-only so it is not what find reports.
  std::string WriteFixture(const std::string& name, const std::string& text) {
    const std::string path = ::host::testing::WriteTextFile(root_.path(), name, text);
    chmod(path.c_str(), 0600);
    return path;
  }

  // Declared before root_ so the mask is in force while the root is made and until it is gone.
  // With mask 0 a file asked for as 0666 stays 0666, where the common 022 would turn it into 0644.
  const ScopedUmask umask_{0};
  qxtesting::ScopedMachineRoot root_;
};

TEST_F(OwnerOnlyTest, EverySubcommandLeavesNothingOpenToOtherAccountsUnderUmask000) {
  const std::string replay = WriteFixture("once.replay", "C:\\ 85\n--\n");
  const std::string mof = WriteFixture("extra.mof", "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXQ\")\nclass OwnerOnlyExtra { [key] string Name; };\n");
  struct Step {
    const char* what;
    std::vector<std::string> args;
  };
  const Step steps[] = {
      {"run", {"run", "--readings", replay, "--once"}},
      {"status", {"status"}},
      {"reg", {"reg", "add", "HKLM\\Software\\OwnerOnly", "/v", "a", "/d", "b", "/f"}},
      {"mofcomp", {"mofcomp", mof}},
      {"thresholds", {"thresholds", "set", "/srv/data", "--warning", "70", "--critical", "85"}},
  };
  // The steps share one root, so each check also covers what earlier steps left; the first one to
  // fail names the subcommand to look at.
  for (const Step& step : steps) {
    const Finished f = Run(step.args);
    EXPECT_EQ(f.exitCode, 0) << step.what << ": " << f.err;
    EXPECT_EQ(FindOpenToOthers(root_.path()), "") << "after " << step.what;
  }
}

// An account made for one test, removed at its end.
class ScopedAccount {
 public:
  // The process id keeps test processes running side by side from asking for the same account
  // name.
  ScopedAccount() : mName("qxplat" + std::to_string(getpid())) {
    const std::string add = "useradd -M -N -s /usr/sbin/nologin " + mName + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    if (const passwd* pw = getpwnam(mName.c_str())) {
      mUid = pw->pw_uid;
      mGid = pw->pw_gid;
      mMade = true;
    }
  }
  ~ScopedAccount() {
    // The lookup also removes an account that exists although the constructor did not get as far
    // as setting mMade.
    if (mMade || getpwnam(mName.c_str())) std::system(("userdel " + mName + " >/dev/null 2>&1").c_str());
  }
  ScopedAccount(const ScopedAccount&) = delete;
  ScopedAccount& operator=(const ScopedAccount&) = delete;

  bool made() const { return mMade; }
  uid_t uid() const { return mUid; }
  gid_t gid() const { return mGid; }

 private:
  std::string mName;
  // 0 is root's own id, so uid() and gid() mean the test account only once made() is true.
  uid_t mUid = 0;
  gid_t mGid = 0;
  bool mMade = false;
};

// In a child running as `account`: each file opened for reading and each folder given a new
// file. The paths that let it in, one a line.
std::string WhatAnotherAccountReaches(const ScopedAccount& account, const std::vector<std::string>& files,
                                      const std::vector<std::string>& folders) {
  std::vector<std::string> probes;
  for (const std::string& folder : folders) probes.push_back(folder + "/probe");
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    // The order matters: setuid comes last because dropping root first would take away the right
    // to change groups. Clearing the supplementary groups keeps root's memberships from granting
    // access the account lacks.
    if (setgroups(0, nullptr) != 0 || setgid(account.gid()) != 0 || setuid(account.uid()) != 0) _exit(2);
    auto report = [&](const std::string& path) {
      (void)!write(pipeFds[1], path.data(), path.size());
      (void)!write(pipeFds[1], "\n", 1);
    };
    for (const std::string& file : files) {
      // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
      const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
      // Only EACCES counts as being kept out. Another error, such as ENOENT, is not a refusal and
      // is reported too.
      if (fd >= 0 || errno != EACCES) report(file);
    }
    // O_EXCL makes success mean that the child itself created the file, not that it opened an
    // existing one.
    for (const std::string& probe : probes)
      if (open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0) report(probe);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // While the parent holds a write end, read would not see end of file and the loop below would
  // hang.
  close(pipeFds[1]);
  std::string reached;
  char buffer[4096];
  // Drained before waitpid: a child blocked on a full pipe could not exit.
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) reached.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that failed to switch accounts writes no paths, which would look like a pass without
  // this line.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) reached += "the child could not become the test account\n";
  return reached;
}

TEST_F(OwnerOnlyTest, AnotherAccountCannotOpenTheLockAndSharedMemoryFilesOfARunningService) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to a second account needs root";
  if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "useradd is missing";
  ScopedAccount account;
  if (!account.made()) GTEST_SKIP() << "useradd could not create a test account";

  // With 0755 the test does not start from a root that already shuts others out by itself.
  chmod(root_.path().c_str(), 0755);  // as older versions made the root
  ASSERT_EQ(Run({"reg", "add", "HKLM\\Software\\OwnerOnly", "/v", "a", "/d", "b", "/f"}).exitCode, 0);
  Running service({"run", "--interval", "1"}, root_.path());
  // The listing below must see a service that is up, with its lock and shared-memory files in
  // place.
  ASSERT_TRUE(service.WaitForErr("watching", kBound));
  ASSERT_EQ(Run({"status"}).exitCode, 0);

  std::vector<std::string> files, folders;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
    (entry.is_directory() ? folders : files).push_back(entry.path().string());
  // The recursive iterator yields what is inside the root but not the root itself.
  folders.push_back(root_.path());
  // Without these files the probe would have nothing of interest to be refused, and the test would
  // pass emptily.
  for (const char* expected : {"/BaseNamedObjects/.lock", "/registry.db.lock", "/wbem/repository.lock"})
    EXPECT_TRUE(std::filesystem::exists(root_.path() + expected)) << expected;
  EXPECT_EQ(WhatAnotherAccountReaches(account, files, folders), "");

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait().exitCode, 0);
}

}  // namespace
}  // namespace host
