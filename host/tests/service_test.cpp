// wmihost as an installed service: the tree `cmake --install` makes, its unit and manual page,
// the service manager's notify protocol, and a start and stop under systemd where it runs.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "support/process.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::host::testing::Finished;
using ::host::testing::RunProgram;
using ::host::testing::RunWmihost;

constexpr int kBound = 60000;  // against a hung child only

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key=` in a unit file, or nothing.
std::optional<std::string> UnitValue(const std::string& unit, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(unit, match, std::regex("(^|\n)" + key + "=([^\n]*)"))) return std::nullopt;
  return match[2].str();
}

std::optional<std::string> FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const fs::path path = fs::path(dir) / name;
    if (access(path.c_str(), X_OK) == 0) return path.string();
  }
  return std::nullopt;
}

// `cmake --install` of this build into `prefix`, staged under `destdir` when one is given.
Finished Install(const std::string& root, const std::string& prefix, const std::string& destdir = "") {
  testing::Environment env;
  if (!destdir.empty()) env.emplace_back("DESTDIR", destdir);
  return RunProgram(QX_CMAKE_COMMAND, {"--install", qxtesting::BuildPath(""), "--prefix", prefix}, root, env);
}

class InstalledTree : public ::testing::Test {
 protected:
  qxtesting::ScopedMachineRoot root_;
  std::string base_ = root_.path() + "/install";
};

TEST_F(InstalledTree, UnitRunsTheInstalledBinaryOfEachPrefix) {
  struct Case {
    std::string prefix, destdir;
  };
  for (const Case& c : {Case{base_ + "/usr", ""}, Case{"/opt/wmihost with space", base_ + "/stage"}}) {
    SCOPED_TRACE(c.prefix + " DESTDIR=" + c.destdir);
    const Finished f = Install(root_.path(), c.prefix, c.destdir);
    ASSERT_EQ(f.exitCode, 0) << f.out << f.err;
    const fs::path tree = c.destdir + c.prefix;
    const std::string unit = ReadText(tree / "lib/systemd/system/wmihost.service");
    ASSERT_FALSE(unit.empty());
    EXPECT_EQ(UnitValue(unit, "ExecStart"), c.prefix + "/bin/wmihost run --interval 10");
    EXPECT_EQ(UnitValue(unit, "Documentation"), "man:wmihost(1)");
    EXPECT_FALSE(std::regex_search(unit, std::regex("@[A-Z_]+@"))) << "a placeholder is left:\n" << unit;
    EXPECT_EQ(access((tree / "bin/wmihost").c_str(), X_OK), 0);
    EXPECT_TRUE(fs::exists(tree / "lib/wmihost/QXWmiDiskTEvt.dll"));
    EXPECT_TRUE(fs::exists(tree / "share/man/man1/wmihost.1"));
  }
}

TEST_F(InstalledTree, UnitHasTheServiceShapeAndHardening) {
  ASSERT_EQ(Install(root_.path(), base_).exitCode, 0);
  const std::string unit = ReadText(base_ + "/lib/systemd/system/wmihost.service");
  const std::pair<const char*, const char*> wanted[] = {
      {"Type", "notify"},           {"StateDirectory", "wmihost"}, {"ProtectSystem", "strict"},
      {"ProtectHome", "read-only"}, {"PrivateTmp", "yes"},         {"NoNewPrivileges", "yes"},
  };
  for (const auto& [key, value] : wanted) EXPECT_EQ(UnitValue(unit, key), value) << key;
  const auto watchdog = UnitValue(unit, "WatchdogSec");
  ASSERT_TRUE(watchdog);
  // Ten-second rounds feed it; a period shorter than two rounds would restart a healthy run.
  EXPECT_GE(std::stoi(*watchdog), 20);
}

TEST_F(InstalledTree, ManualPageIsRoffCoveringEveryCommand) {
  ASSERT_EQ(Install(root_.path(), base_).exitCode, 0);
  const std::string page = ReadText(base_ + "/share/man/man1/wmihost.1");
  EXPECT_TRUE(std::regex_search(page, std::regex("(^|\n)\\.TH \"?wmihost\"? \"?1\"?"))) << page.substr(0, 400);
  for (const char* section : {"NAME", "SYNOPSIS", "COMMANDS", "REPLAY FORMAT", "ENVIRONMENT", "EXIT STATUS"}) {
    EXPECT_TRUE(std::regex_search(page, std::regex(std::string("\n\\.SH \"?") + section))) << section;
  }
  for (const char* word : {"run", "thresholds list", "thresholds set", "thresholds remove", "query", "mofcomp", "reg",
                           "status", "--version", "WMIHOST_ROOT", "NOTIFY_SOCKET"}) {
    EXPECT_NE(page.find(word), std::string::npos) << word;
  }
  // man renders it without a warning, when man is here.
  if (const auto man = FindProgram("man")) {
    const Finished f = RunProgram(*man, {"--warnings", "-l", base_ + "/share/man/man1/wmihost.1"}, root_.path(),
                                  {{"MANPAGER", "cat"}, {"MANWIDTH", "80"}});
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_EQ(f.err, "");
    EXPECT_NE(f.out.find("EXIT STATUS"), std::string::npos);
  }
}

TEST_F(InstalledTree, SystemdAnalyzeVerifiesTheUnit) {
  const auto analyze = FindProgram("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_EQ(Install(root_.path(), base_).exitCode, 0);
  // Documentation=man:wmihost(1) is looked up with man, so the installed pages are its path.
  const Finished f = RunProgram(*analyze, {"verify", base_ + "/lib/systemd/system/wmihost.service"}, root_.path(),
                                {{"MANPATH", base_ + "/share/man"}, {"SYSTEMD_LOG_LEVEL", "notice"}});
  EXPECT_EQ(f.exitCode, 0) << f.out << f.err;
  EXPECT_EQ(f.err.find("wmihost.service"), std::string::npos) << f.err;
}

TEST_F(InstalledTree, InstalledBinaryRunsFromItsPrefix) {
  ASSERT_EQ(Install(root_.path(), base_).exitCode, 0);
  const Finished f = RunProgram(base_ + "/bin/wmihost", {"--version"}, root_.path());
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(f.out.rfind(std::string("wmihost ") + QX_PROJECT_VERSION, 0), 0u) << f.out;
}

TEST(Version, NamesTheProjectVersionAndCommit) {
  qxtesting::ScopedMachineRoot root;
  const Finished f = RunWmihost({"--version"}, root.path());
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_TRUE(std::regex_match(f.out, std::regex(std::string("wmihost ") + QX_PROJECT_VERSION +
                                                 "( \\(git [0-9a-f]{7,40}\\))?\n")))
      << f.out;
  EXPECT_EQ(f.err, "");
}

// A datagram socket standing for the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The messages until one holds `line` (each message is lines of NAME=value); false when
  // none came within `timeoutMs`, a bound against a hung child.
  bool WaitFor(const std::string& line, int timeoutMs) { return WaitForCount(line, Count(line) + 1, timeoutMs); }
  // The same until `line` has come `count` times in all.
  bool WaitForCount(const std::string& line, long count, int timeoutMs) {
    for (;;) {
      if (Count(line) >= count) return true;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      std::istringstream message(std::string(buffer, static_cast<size_t>(n)));
      for (std::string one; std::getline(message, one);) received_.push_back(one);
    }
  }
  long Count(const std::string& line) const { return std::count(received_.begin(), received_.end(), line); }
  const std::vector<std::string>& received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> received_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(NotifyProtocol, RunReportsReadyFeedsTheWatchdogAndStops) {
  // A 400 ms watchdog: fed at least every 200 ms, also while the run waits for a stop.
  qxtesting::ScopedMachineRoot root;
  NotifySocket manager(root.path() + ".notify");
  ASSERT_TRUE(manager.bound());
  const std::string replay = testing::WriteTextFile(root.path(), "two.replay", "C:\\ 50\n--\nC:\\ 15\n");
  // Without --once the run stays after its replay, as the service does between rounds.
  testing::Running run({"run", "--readings", replay}, root.path(), testing::Stdout::Read,
                       {{"NOTIFY_SOCKET", root.path() + ".notify"}, {"WATCHDOG_USEC", "400000"}});
  ASSERT_TRUE(manager.WaitFor("READY=1", kBound)) << Joined(manager.received());
  // Each delivered round feeds the watchdog; only after the module's provider is attached.
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", kBound)) << Joined(manager.received());
  ASSERT_TRUE(run.WaitForErr("replayed 2 round(s)", kBound));
  // Two come from the two rounds; a third only from the wait after them.
  EXPECT_TRUE(manager.WaitForCount("WATCHDOG=1", 3, kBound)) << Joined(manager.received());
  run.Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", kBound)) << Joined(manager.received());
  const Finished f = run.Wait();
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(manager.received().front(), "READY=1");
}

TEST(NotifyProtocol, NoWatchdogMessagesWithoutAWatchdog) {
  qxtesting::ScopedMachineRoot root;
  NotifySocket manager(root.path() + ".notify");
  ASSERT_TRUE(manager.bound());
  const std::string replay = testing::WriteTextFile(root.path(), "one.replay", "C:\\ 50\n");
  const Finished f = RunWmihost({"run", "--readings", replay, "--once"}, root.path(),
                                {{"NOTIFY_SOCKET", root.path() + ".notify"}});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 0));
  EXPECT_EQ(manager.Count("READY=1"), 1) << Joined(manager.received());
  EXPECT_EQ(manager.Count("WATCHDOG=1"), 0) << Joined(manager.received());
}

// The installed unit started by the system's own manager: it must become active (READY=1),
// and stop cleanly on SIGTERM.
TEST(UnderSystemd, StartsBecomesReadyAndStopsCleanly) {
  if (!fs::is_directory("/run/systemd/system")) {
    GTEST_SKIP() << "systemd is not the service manager here (PID 1 is not systemd)";
  }
  if (geteuid() != 0) GTEST_SKIP() << "starting a system unit needs root";
  const auto systemctl = FindProgram("systemctl");
  if (!systemctl) GTEST_SKIP() << "systemctl is not installed";
  qxtesting::ScopedMachineRoot root;
  // A unit of this test's own, with a state directory of its own, so a real wmihost service
  // on this machine is left alone. The prefix is outside /tmp, which the unit makes private.
  const std::string name = "wmihost-test-" + std::to_string(getpid());
  const std::string prefix = "/var/lib/" + name + "-prefix";
  ASSERT_EQ(Install(root.path(), prefix).exitCode, 0);
  std::string unit = ReadText(prefix + "/lib/systemd/system/wmihost.service");
  unit = std::regex_replace(unit, std::regex("(^|\n)StateDirectory=wmihost"), "$1StateDirectory=" + name);
  unit = std::regex_replace(unit, std::regex("(^|\n)RuntimeDirectory=wmihost"), "$1RuntimeDirectory=" + name);
  unit = std::regex_replace(unit, std::regex("WMIHOST_ROOT=/var/lib/wmihost"),
                            "WMIHOST_ROOT=/var/lib/" + name + "\nEnvironment=WMIHOST_SOCKET=/run/" + name + "/sock");
  const std::string unitPath = "/run/systemd/system/" + name + ".service";
  std::ofstream(unitPath) << unit;
  auto systemctlRun = [&](std::vector<std::string> args) { return RunProgram(*systemctl, args, root.path()); };
  ASSERT_EQ(systemctlRun({"daemon-reload"}).exitCode, 0);
  // For Type=notify, start returns once READY=1 came (or fails when it did not).
  const Finished started = systemctlRun({"start", name + ".service"});
  const Finished active = systemctlRun({"is-active", name + ".service"});
  const Finished stopped = systemctlRun({"stop", name + ".service"});
  const Finished result = systemctlRun({"show", "-p", "Result", "-p", "ExecMainStatus", name + ".service"});
  fs::remove(unitPath);
  systemctlRun({"daemon-reload"});
  fs::remove_all("/var/lib/" + name);
  fs::remove_all(prefix);
  EXPECT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(active.out, "active\n");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_NE(result.out.find("Result=success"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ExecMainStatus=0"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace host
