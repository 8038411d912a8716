// `wmihost run` with its metrics: the textfile after a replay, the figures the board gives
// them, and an endpoint that cannot be served stopping the run with the reason.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "metrics_view.h"
#include "support/process.h"
#include "testing/machine_root.h"

namespace host::testing {
namespace {

// The extra parentheses around the first argument keep this from being parsed as a function
// declaration. A file that cannot be opened gives an empty string, so callers see a failed search
// rather than an error from here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MetricsSnapshot, ShowsOnlyWhatIsKnownOfADisk) {
  DiskFigures real;
  real.disk = "/";
  real.device = "/dev/sda1";
  real.fsType = "ext4";
  real.sizeBytes = 1000;
  real.freeBytes = 250;
  real.usedPercent = 75;
  real.thresholds = ThresholdPair{70, 90};
  real.state = DiskState::Warning;
  real.warnings = 1;
  // Stands for a disk known from a replay alone: no device, size or thresholds are set, and the
  // time map below has no entry for it. The snapshot must leave such figures empty, since a 0
  // would read as a measured value.
  DiskFigures replayed;
  replayed.disk = "C:\\";
  replayed.usedPercent = 95;
  replayed.state = DiskState::Critical;
  replayed.criticals = 2;
  replayed.cleared = 1;
  const auto snapshot = MetricsSnapshotOf({real, replayed}, {{"/", 1798263000.0}});
  ASSERT_EQ(snapshot.disks.size(), 2u);
  const auto& r = snapshot.disks[0];
  EXPECT_EQ(r.device, "/dev/sda1");
  EXPECT_EQ(r.sizeBytes, 1000u);
  EXPECT_EQ(r.freeBytes, 250u);
  EXPECT_EQ(r.warningPercent, 70u);
  EXPECT_EQ(r.criticalPercent, 90u);
  EXPECT_EQ(r.state, endpoints::DiskState::Warning);
  EXPECT_EQ(r.lastReadingSeconds, 1798263000.0);
  EXPECT_EQ(r.indications.at("warning"), 1u);
  const auto& p = snapshot.disks[1];
  EXPECT_FALSE(p.sizeBytes);
  EXPECT_FALSE(p.freeBytes);
  EXPECT_FALSE(p.warningPercent);
  EXPECT_EQ(p.state, endpoints::DiskState::Critical);
  EXPECT_EQ(p.indications.at("critical"), 2u);
  EXPECT_EQ(p.indications.at("cleared"), 1u);
}

class MetricsRunTest : public ::testing::Test {
 protected:
  Finished Run(const std::vector<std::string>& args) { return RunWmihost(args, root_.path()); }
  qxtesting::ScopedMachineRoot root_;
};

TEST_F(MetricsRunTest, TheTextfileHoldsTheLastRoundAndNoTemporaryFile) {
  // The collector's folder is node_exporter's, outside the (owner-only) machine root.
  std::string collector = std::string(::testing::TempDir()) + "/wmihost-collector-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // dir is copied from it only afterwards.
  ASSERT_NE(mkdtemp(collector.data()), nullptr);
  const std::string dir = collector;
  // The destructor removes the folder on every way out of the test, including the early return of
  // a failed ASSERT.
  struct Removed {
    std::string dir;
    ~Removed() { std::filesystem::remove_all(dir); }
  } removed{dir};
  const std::string replay = WriteTextFile(root_.path(), "r.replay", "C:\\ 50\n/srv 50\n--\nC:\\ 5\n/srv 15\n");
  Finished f = Run({"run", "--readings", replay, "--once", "--textfile", dir + "/wmihost.prom"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  const std::string text = ReadFile(dir + "/wmihost.prom");
  EXPECT_NE(text.find("wmihost_disk_state{disk=\"C:\\\\\",device=\"\",fstype=\"\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("wmihost_disk_state{disk=\"/srv\",device=\"\",fstype=\"\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("wmihost_disk_used_percent{disk=\"/srv\",device=\"\",fstype=\"\"} 85\n"), std::string::npos);
  EXPECT_NE(text.find("wmihost_indications_total{disk=\"C:\\\\\",device=\"\",fstype=\"\",severity=\"critical\"} 1\n"),
            std::string::npos);
  DIR* d = opendir(dir.c_str());
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  // The comparison covers the whole folder, so a temporary file left beside the finished one fails
  // the test.
  EXPECT_EQ(names, std::vector<std::string>{"wmihost.prom"});
}

// Everything under the machine root is owner-only; the world-readable textfile is not put there,
// however the path names the root.
TEST_F(MetricsRunTest, ATextfileInsideTheMachineRootIsRefused) {
  // The folder has to exist, or the paths through it could fail for that reason instead of being
  // refused. The last path leads through collector and back with .., so it names a file directly
  // in the root.
  ASSERT_EQ(mkdir((root_.path() + "/collector").c_str(), 0700), 0);
  const std::string replay = WriteTextFile(root_.path(), "r.replay", "C:\\ 50\n");
  for (const std::string& file : {root_.path() + "/wmihost.prom", root_.path() + "/collector/wmihost.prom",
                                  root_.path() + "/collector/../wmihost.prom"}) {
    Finished f = Run({"run", "--readings", replay, "--once", "--textfile", file});
    // A refused textfile exits with 2, whereas the endpoint errors in the next test exit with 1.
    EXPECT_EQ(f.exitCode, 2) << file;
    EXPECT_NE(f.err.find("inside the machine root"), std::string::npos) << f.err;
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
}

TEST_F(MetricsRunTest, AnEndpointThatCannotBeServedStopsTheRunWithTheReason) {
  const std::string replay = WriteTextFile(root_.path(), "r.replay", "C:\\ 50\n");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at 0, so the kernel picks a free one at bind, and getsockname reads it back
  // for the address the run is told to use.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), n), 0);
  // The socket listens and stays open until all cases have run, which is what makes the third
  // address already in use.
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const struct {
    std::string listen, error;
  } cases[] = {
      {"metrics.example.org", "--listen 'metrics.example.org': not ADDRESS[:PORT]"},
      {"127.0.0.1:99999", "--listen '127.0.0.1:99999': the port must be 0 to 65535"},
      {taken, "cannot listen on " + taken + ": Address already in use"},
  };
  for (const auto& c : cases) {
    // The replay is valid in each case, so the listen address is the one thing that can stop the
    // run.
    Finished f = Run({"run", "--readings", replay, "--once", "--listen", c.listen});
    EXPECT_EQ(f.exitCode, 1) << c.listen;
    EXPECT_NE(f.err.find("wmihost run: " + c.error), std::string::npos) << f.err;
    // Empty output shows that the run ended before it printed anything from the replay.
    EXPECT_EQ(f.out, "");
  }
  close(fd);
}

}  // namespace
}  // namespace host::testing
