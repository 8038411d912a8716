// The whole system under faults and load: wmihost killed mid-delivery and started again, a
// replay of many disks where every round crosses a threshold, delivery stalled, and an output
// nobody reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include <holders.h>
#include <machine.h>
#include <utf.h>
#include <windows.h>

#include "support/process.h"
#include "testing/machine_root.h"

namespace host {
namespace {

using ::host::testing::Finished;
using ::host::testing::Running;
using ::host::testing::RunWmihost;
using ::host::testing::Stdout;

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
  // 50 indications: well inside the stop's 5 s bound even under a sanitizer on a busy
  // machine (about 27 ms each there), and still most of them queued when the signal arrives.
  constexpr int kDisks = 5, kRounds = 10;
  const std::string replay = WriteFile("load.replay", AlternatingReplay(kDisks, kRounds));
  Running run({"run", "--readings", replay, "--format", "json"}, root_.path());
  // Every round has reached the module's queue once this is printed; most are not out yet.
  ASSERT_TRUE(run.WaitForErr("replayed", kBound));
  run.Signal(SIGTERM);
  Finished f = run.Wait();
  ASSERT_EQ(f.exitCode, 0) << f.err;
  ExpectEveryCrossingOnceInOrder(f.out, kDisks, kRounds);
}

// A --once run ends when the module has handed on everything it queued and the output has it,
// however long that takes: here the worker stalls for longer than a quiet second because
// another process holds the module's diagnostic log, which the worker writes after every
// indication.
TEST_F(ReliabilityTest, OnceWaitsThroughAStallInDeliveryForEveryIndication) {
  constexpr int kDisks = 40;
  // Quiet disks first, so that the crossing ones reach the module in one batch after them and
  // the worker drains that batch with nothing more to come: the case a quiet window misjudges.
  std::ostringstream text;
  for (int d = 0; d < 20; ++d) text << "/quiet/disk " << d << " 50\n";
  for (int d = 0; d < kDisks; ++d) text << "/load/disk " << d << " 15\n";
  const std::string replay = WriteFile("stall.replay", text.str());
  Running run({"run", "--readings", replay, "--once", "--format", "json"}, root_.path());
  ASSERT_TRUE(run.WaitForOut("EventID", kBound)) << "no indication";
  {
    // The log's machine-wide file mutex, named after the log's folder and name.
    unique_handle logMutex(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Global\\C:WINDOWSSYSTEM32WBEMLOGSQXWBEMSERVER"));
    ASSERT_TRUE(logMutex) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(logMutex.get(), INFINITE), WAIT_OBJECT_0);
    Sleep(1500);  // the stall itself, longer than the quiet second a run used to end on
    ReleaseMutex(logMutex.get());
  }
  Finished f = run.Wait();
  ASSERT_EQ(f.exitCode, 0) << f.err;
  ExpectEveryCrossingOnceInOrder(f.out, kDisks, 1);
}

// A stop signal ends the run within its bound although nobody reads its output: what the
// output did not take is dropped and counted.
TEST_F(ReliabilityTest, SigtermEndsARunWhoseOutputNobodyReads) {
  constexpr int kDisks = 300;  // far more JSON lines than a pipe holds
  const std::string replay = WriteFile("load.replay", AlternatingReplay(kDisks, 1));
  Running run({"run", "--readings", replay, "--format", "json"}, root_.path(), Stdout::Unread);
  ASSERT_TRUE(run.WaitForErr("replayed", kBound));
  run.Signal(SIGTERM);
  // The 5 s the run gives its output, and its shutdown; without the bound it never ends.
  std::optional<Finished> f = run.WaitWithin(30000);
  ASSERT_TRUE(f) << "the run did not stop";
  EXPECT_EQ(f->exitCode, 0) << f->err;
  EXPECT_NE(f->err.find("not written (the output did not take them)"), std::string::npos) << f->err;
  // What was written is whole lines, as many as the run says it wrote.
  const size_t said = f->err.find("stopped after ");
  ASSERT_NE(said, std::string::npos) << f->err;
  const size_t written = std::stoul(f->err.substr(said + 14));
  EXPECT_GT(written, 0u);
  std::istringstream lines(f->out);
  size_t whole = 0;
  for (std::string line; std::getline(lines, line) && !lines.eof();) ++whole;
  EXPECT_EQ(whole, written);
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
