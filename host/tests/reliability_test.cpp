// The whole system under faults and load: wmihost killed mid-delivery and started again, and a
// replay of many disks where every round crosses a threshold.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include <machine.h>
#include <utf.h>

#include "support/process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::Running;
using ::host::testing::RunWmihost;

constexpr int kBound = 120000;  // against a hung child only

// Every disk alternates between 85 % used (warning band) and 95 % used (above critical), so
// with the default 80/90 thresholds each reading crosses something: warning, critical,
// warning, ... (a reading above 92 re-arms the warning, one below 88 the critical).
std::string AlternatingReplay(int disks, int rounds) {
  std::ostringstream out;
  for (int r = 0; r < rounds; ++r) {
    for (int d = 0; d < disks; ++d) out << "/load/disk " << d << ' ' << (r % 2 == 0 ? 15 : 5) << '\n';
    out << "--\n";
  }
  return out.str();
}

class ReliabilityTest : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::string& text) {
    return ::host::testing::WriteTextFile(root_.path(), name, text);
  }
  qxtesting::ScopedMachineRoot root_;
};

// The EventID of each indication in JSON output, per disk, in the order they arrived.
std::map<std::string, std::vector<std::string>> KindsPerDisk(const std::string& out) {
  std::map<std::string, std::vector<std::string>> kindsPerDisk;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto json = nlohmann::json::parse(line);
    const std::string description = json["Description"];
    const size_t at = description.find("/load/disk ");
    EXPECT_NE(at, std::string::npos) << description;
    if (at == std::string::npos) continue;
    const std::string disk = description.substr(at, description.find(' ', at + 11) - at);
    kindsPerDisk[disk].push_back(json["EventID"]);
  }
  return kindsPerDisk;
}

void ExpectEveryCrossingOnceInOrder(const std::string& out, int disks, int rounds) {
  const auto kindsPerDisk = KindsPerDisk(out);
  ASSERT_EQ(kindsPerDisk.size(), static_cast<size_t>(disks));
  for (const auto& [disk, kinds] : kindsPerDisk) {
    ASSERT_EQ(kinds.size(), static_cast<size_t>(rounds)) << disk;
    for (int r = 0; r < rounds; ++r) EXPECT_EQ(kinds[r], r % 2 == 0 ? "2" : "1") << disk << " round " << r;
  }
}

TEST_F(ReliabilityTest, EveryCrossingOfAManyDiskReplayArrivesOnceAndInOrderPerDisk) {
  constexpr int kDisks = 50, kRounds = 10;
  const std::string replay = WriteFile("load.replay", AlternatingReplay(kDisks, kRounds));
  Finished f = RunWmihost({"run", "--readings", replay, "--once", "--format", "json"}, root_.path());
  ASSERT_EQ(f.exitCode, 0) << f.err;
  ExpectEveryCrossingOnceInOrder(f.out, kDisks, kRounds);
}

TEST_F(ReliabilityTest, SigtermRightAfterTheLastRoundStillDeliversWhatTheModuleQueued) {
  constexpr int kDisks = 50, kRounds = 10;
  const std::string replay = WriteFile("load.replay", AlternatingReplay(kDisks, kRounds));
  Running run({"run", "--readings", replay, "--format", "json"}, root_.path());
  // Every round has reached the module's queue once this is printed; most are not out yet.
  ASSERT_TRUE(run.WaitForErr("replayed", kBound));
  run.Signal(SIGTERM);
  Finished f = run.Wait();
  ASSERT_EQ(f.exitCode, 0) << f.err;
  ExpectEveryCrossingOnceInOrder(f.out, kDisks, kRounds);
}

TEST_F(ReliabilityTest, AKilledRunLeavesAMachineThatStartsAgainUnchanged) {
  ASSERT_EQ(RunWmihost({"thresholds", "set", "C:\\", "--warning", "60", "--critical", "70"}, root_.path()).exitCode, 0);
  const std::string replay = WriteFile("long.replay", AlternatingReplay(20, 400));
  {
    Running run({"run", "--readings", replay, "--once", "--format", "json"}, root_.path());
    ASSERT_TRUE(run.WaitForOut("EventID", kBound)) << "no indication before the kill";
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait().exitCode, -SIGKILL);
  }
  // The abandoned log mutex, the repository and the registry must not stop the next run.
  Finished again = RunWmihost({"run", "--readings", WriteFile("short.replay", "C:\\ 5\n"), "--once", "--format", "json"},
                              root_.path());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("\"ThresholdValue\":\"70\""), std::string::npos) << again.out;
  Finished list = RunWmihost({"thresholds", "list"}, root_.path());
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("60%"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace host
