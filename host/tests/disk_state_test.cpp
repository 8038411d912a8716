// The disk state board: the state always equals the module's two flags (the module's own
// hysteresis cases drive it), its indications match the module's, a disk back to normal is
// cleared once, pairs the module passes over leave the state alone; the state file's round
// trip; the printer's routing fields for a disk name that holds anything.
#include "disk_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "disk_state_file.h"
#include "disk_watch.h"
#include "host/tests/support/mof_text.h"
#include "indication_printer.h"
#include "monitor/tests/support/hysteresis_cases.h"
#include "monitor/threshold_lists.h"
#include "testing/machine_root.h"
#include "time_text.h"
#include "wbem/repository/repository.h"

namespace host {
namespace {

DiskReading Reading(const std::string& disk, uint32_t used) {
  DiskReading r;
  r.name = disk;
  r.percentFree = 100 - used;
  return r;
}

ThresholdLookup Fixed(std::optional<ThresholdPair> pair) {
  return [pair](const std::string&) { return pair; };
}

using monitortest::CaseName;
using monitortest::HysteresisCase;
using monitortest::HysteresisCases;

const SystemTime kT0 = SystemTime(std::chrono::seconds(1'800'000'000));

// The cases a reading can drive: a host reading is 0..100% used (the module's wrap of free
// space over 100% never reaches the board).
std::vector<HysteresisCase> ReadableCases() {
  std::vector<HysteresisCase> cases = HysteresisCases();
  std::erase_if(cases, [](const HysteresisCase& c) {
    return std::any_of(c.readings.begin(), c.readings.end(), [](const auto& r) { return r.used > 100; });
  });
  return cases;
}

class HysteresisCaseTest : public ::testing::TestWithParam<HysteresisCase> {};

// Each reading raises exactly what the module raises, and the state is what the flags say.
TEST_P(HysteresisCaseTest, RaisesWhatTheModuleRaises) {
  const HysteresisCase& c = GetParam();
  DiskStateBoard board;
  BYTE warningFlag = 0, criticalFlag = 0;
  for (const auto& reading : c.readings) {
    const RoundOutcome outcome = board.ApplyRound({Reading("C:\\", reading.used)}, Fixed({{c.warn, c.crit}}), kT0);
    ApplyThresholdHysteresis(reading.used, c.warn, c.crit, warningFlag, criticalFlag);
    const ULONG raised = outcome.raised.empty() ? 0 : outcome.raised.front().kind;
    EXPECT_EQ(raised, reading.expectedKind) << "used " << reading.used;
    const DiskState expected = criticalFlag ? DiskState::Critical : warningFlag ? DiskState::Warning : DiskState::Normal;
    EXPECT_EQ(board.Snapshot().front().state, expected) << "used " << reading.used;
  }
}

INSTANTIATE_TEST_SUITE_P(ModuleCases, HysteresisCaseTest, ::testing::ValuesIn(ReadableCases()),
                         [](const auto& info) { return CaseName(info.param); });

TEST(DiskStateBoardTest, ClearsOnceWhenBothFlagsAreArmedAgain) {
  struct Step {
    uint32_t used;
    DiskState state;
    bool cleared;
  };
  // 80/90: warning, critical within the margin, back to the warning band, near warning (the
  // warning flag holds), well below.
  const Step steps[] = {{85, DiskState::Warning, false}, {91, DiskState::Critical, false},
                        {85, DiskState::Warning, false}, {79, DiskState::Warning, false},
                        {70, DiskState::Normal, true},   {70, DiskState::Normal, false}};
  DiskStateBoard board;
  int round = 0;
  for (const Step& s : steps) {
    const RoundOutcome outcome = board.ApplyRound({Reading("/data", s.used)}, Fixed({{80, 90}}), kT0 + std::chrono::seconds(++round));
    const DiskFigures now = board.Snapshot().front();
    EXPECT_EQ(now.state, s.state) << "round " << round;
    ASSERT_EQ(outcome.cleared.size(), s.cleared ? 1u : 0u) << "round " << round;
    if (s.cleared) {
      EXPECT_EQ(outcome.cleared.front().before, DiskState::Warning);
      EXPECT_EQ(outcome.cleared.front().figures.usedPercent, 70u);
    }
  }
  const DiskFigures last = board.Snapshot().front();
  EXPECT_EQ(last.warnings, 1u);
  EXPECT_EQ(last.criticals, 1u);
  EXPECT_EQ(last.cleared, 1u);
  EXPECT_EQ(last.lastChange, kT0 + std::chrono::seconds(5));  // the round it cleared
}

// The module passes over a disk without a usable pair, so its flags, and the state, stay.
TEST(DiskStateBoardTest, APairTheModulePassesOverLeavesTheStateAlone) {
  DiskStateBoard board;
  board.ApplyRound({Reading("/data", 85)}, Fixed({{80, 90}}), kT0);
  for (const std::optional<ThresholdPair>& unusable :
       {std::optional<ThresholdPair>{}, std::optional<ThresholdPair>{{0, 90}}, std::optional<ThresholdPair>{{80, 0}},
        std::optional<ThresholdPair>{{90, 90}}}) {
    const RoundOutcome outcome = board.ApplyRound({Reading("/data", 10)}, Fixed(unusable), kT0);
    EXPECT_TRUE(outcome.cleared.empty());
    EXPECT_EQ(board.Snapshot().front().state, DiskState::Warning);
    EXPECT_EQ(board.Snapshot().front().usedPercent, 10u);
  }
}

TEST(DiskStateBoardTest, NeverAlertsNamesTheReason) {
  EXPECT_EQ(NeverAlertsReason({80, 90}), "");
  EXPECT_EQ(NeverAlertsReason({0, 90}), "the warning threshold is 0");
  EXPECT_EQ(NeverAlertsReason({80, 0}), "the critical threshold is 0");
  EXPECT_EQ(NeverAlertsReason({90, 80}), "the warning threshold (90) is not below the critical threshold (80)");
}

// A delivered module indication finds its disk once, oldest first, among disks with the same
// figures.
TEST(DiskStateBoardTest, EachRaisedIndicationIsClaimedOnce) {
  DiskStateBoard board;
  board.ApplyRound({Reading("/a", 85), Reading("/b", 85)}, Fixed({{80, 90}}), kT0);
  auto first = board.Claim(2, 80, 85);
  auto second = board.Claim(2, 80, 85);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->figures.disk, "/a");
  EXPECT_EQ(second->figures.disk, "/b");
  EXPECT_FALSE(board.Claim(2, 80, 85));
  EXPECT_FALSE(board.Claim(1, 90, 85));
}

// Claims of different figures interleave: each finds the oldest of its own, and a claim
// taken leaves the others where they were.
TEST(DiskStateBoardTest, ClaimsFindTheOldestOfTheirOwnFigures) {
  DiskStateBoard board;
  board.ApplyRound({Reading("/a", 85), Reading("/b", 95), Reading("/c", 85), Reading("/d", 95)}, Fixed({{80, 90}}),
                   kT0);
  struct Case {
    uint32_t kind, threshold, observed;
    const char* disk;  // none: nothing left to claim
  };
  const Case cases[] = {{1, 90, 95, "/b"}, {2, 80, 85, "/a"}, {2, 80, 95, nullptr}, {1, 90, 95, "/d"},
                        {1, 90, 95, nullptr}, {2, 80, 85, "/c"}, {2, 80, 85, nullptr}};
  for (const Case& c : cases) {
    const auto claimed = board.Claim(c.kind, c.threshold, c.observed);
    if (!c.disk) {
      EXPECT_FALSE(claimed) << c.kind << " " << c.observed;
    } else {
      ASSERT_TRUE(claimed) << c.disk;
      EXPECT_EQ(claimed->figures.disk, c.disk);
    }
  }
}

// Claims that never come drop the oldest waiting ones, whatever their figures, and the
// newest stay claimable in order.
TEST(DiskStateBoardTest, UnclaimedIndicationsAreBounded) {
  DiskStateBoard board;
  constexpr int kDisks = 5000;  // above the bound of 4,096 waiting
  std::vector<DiskReading> readings;
  for (int i = 0; i < kDisks; ++i) readings.push_back(Reading("/d" + std::to_string(i), i % 2 == 0 ? 85 : 95));
  board.ApplyRound(readings, Fixed({{80, 90}}), kT0);
  std::vector<std::string> warnings;
  while (auto claimed = board.Claim(2, 80, 85)) warnings.push_back(claimed->figures.disk);
  std::vector<std::string> criticals;
  while (auto claimed = board.Claim(1, 90, 95)) criticals.push_back(claimed->figures.disk);
  ASSERT_EQ(warnings.size() + criticals.size(), 4096u);
  const int firstKept = kDisks - 4096;
  EXPECT_EQ(warnings.front(), "/d" + std::to_string(firstKept + firstKept % 2));
  EXPECT_EQ(warnings.back(), "/d" + std::to_string(kDisks - 2));
  EXPECT_EQ(criticals.front(), "/d" + std::to_string(firstKept + 1 - firstKept % 2));
  EXPECT_EQ(criticals.back(), "/d" + std::to_string(kDisks - 1));
  // Room again once claimed: a new round's indications are all there.
  board.ApplyRound({Reading("/d0", 50)}, Fixed({{80, 90}}), kT0);
  board.ApplyRound({Reading("/d0", 85)}, Fixed({{80, 90}}), kT0);
  EXPECT_EQ(board.Claim(2, 80, 85)->figures.disk, "/d0");
}

// A disk's figures as the board holds them now; a disk gone is none.
TEST(DiskStateBoardTest, FindsOneDiskAsItIsNow) {
  DiskStateBoard board;
  board.ApplyRound({Reading("/a", 85), Reading("/b", 50)}, Fixed({{80, 90}}), kT0);
  board.ApplyRound({Reading("/a", 95)}, Fixed({{80, 90}}), kT0);
  ASSERT_TRUE(board.Find("/a"));
  EXPECT_EQ(board.Find("/a")->usedPercent, 95u);
  EXPECT_EQ(board.Find("/a")->state, DiskState::Critical);
  EXPECT_EQ(board.Find("/b")->state, DiskState::Normal);
  board.Forget("/a");
  EXPECT_FALSE(board.Find("/a"));
  EXPECT_FALSE(board.Find("/nope"));
}

TEST(DiskStateFileTest, RoundTripsAndReplacesWhole) {
  qxtesting::ScopedMachineRoot root;
  DiskFigures d;
  d.disk = "/mnt/\"odd\\name\"\n\\xFF";
  d.device = "/dev/sda1";
  d.fsType = "ext4";
  d.sizeBytes = 1ull << 40;
  d.freeBytes = 12345;
  d.usedPercent = 91;
  d.thresholds = ThresholdPair{80, 90};
  d.state = DiskState::Critical;
  d.lastChange = kT0;
  d.criticals = 2;
  DiskFigures plain;
  plain.disk = "/";
  std::string error;
  const std::string path = DiskStateFilePath();
  ASSERT_TRUE(WriteDiskStateFile(path, {kT0, {d, plain}}, error)) << error;
  ASSERT_TRUE(WriteDiskStateFile(path, {kT0, {d}}, error)) << error;
  const auto read = ReadDiskStateFile(path, error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->disks.size(), 1u);
  EXPECT_EQ(read->disks.front(), d);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

// Readers of the file outside the host compare its text: each field in its place, numbers at
// their limits, a name beyond ASCII and one that is not UTF-8.
TEST(DiskStateFileTest, TheTextIsFixed) {
  qxtesting::ScopedMachineRoot root;
  DiskFigures d;
  d.disk = "/mnt/caf\xc3\xa9 \"q\"\t\xff";
  d.device = "/dev/sda1";
  d.fsType = "ext4";
  d.sizeBytes = 18446744073709551615ull;
  d.freeBytes = 12345;
  d.usedPercent = 91;
  d.thresholds = ThresholdPair{80, 90};
  d.state = DiskState::Critical;
  d.lastChange = SystemTime(std::chrono::milliseconds(-1500));
  d.warnings = 3;
  d.criticals = 2;
  d.cleared = 1;
  DiskFigures plain;
  plain.disk = "/";
  std::string error;
  const std::string path = DiskStateFilePath();
  ASSERT_TRUE(WriteDiskStateFile(path, {kT0, {d, plain}}, error)) << error;
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"written_ms":1800000000000,"disks":[{"disk":"/mnt/caf)" "\xC3\xA9" R"( \"q\"\t)" "\xEF\xBF\xBD"
            R"(","device":"/dev/sda1","fstype":"ext4","size_bytes":18446744073709551615,"free_bytes":12345,)"
            R"("used_percent":91,"state":"critical","last_change_ms":-1500,"warnings":3,"criticals":2,"cleared":1,)"
            R"("warning":80,"critical":90},{"disk":"/","device":"","fstype":"","size_bytes":0,"free_bytes":0,)"
            R"("used_percent":0,"state":"normal","last_change_ms":0,"warnings":0,"criticals":0,"cleared":0}]})" "\n");
  ASSERT_TRUE(WriteDiskStateFile(path, {kT0, {}}, error)) << error;
  std::ifstream empty(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(empty)), std::istreambuf_iterator<char>()),
            "{\"written_ms\":1800000000000,\"disks\":[]}\n");
}

// A hard link keeps the file last seen alive, so "replaced" is a new inode at the path and
// no reuse of the old inode number can hide it.
bool ReplacedSinceSeen(const std::string& path) {
  const std::string seen = path + ".seen";
  const bool replaced = !std::filesystem::exists(seen) || !std::filesystem::equivalent(path, seen);
  std::filesystem::remove(seen);
  std::filesystem::create_hard_link(path, seen);
  return replaced;
}

TEST(DiskStateFileTest, TheWriterReplacesTheFileOnlyWhenTheFiguresChanged) {
  qxtesting::ScopedMachineRoot root;
  DiskFigures a;
  a.disk = "/data";
  a.usedPercent = 50;
  a.freeBytes = 500;
  DiskFigures fuller = a;
  fuller.freeBytes = 499;
  DiskFigures other;
  other.disk = "/";
  struct Step {
    const char* what;
    std::vector<DiskFigures> disks;
    bool replaced;
  };
  const Step steps[] = {
      {"the first round", {a}, true},
      {"the same round again", {a}, false},
      {"one figure changed", {fuller}, true},
      {"unchanged after the change", {fuller}, false},
      {"a disk more", {fuller, other}, true},
      {"the same disks in another order", {other, fuller}, true},
      {"a disk forgotten", {other}, true},
      {"no disks", {}, true},
      {"still none", {}, false},
  };
  const std::string path = DiskStateFilePath();
  DiskStateFileWriter writer(path);
  for (const Step& step : steps) {
    std::string error;
    ASSERT_TRUE(writer.Write(step.disks, error)) << step.what << ": " << error;
    EXPECT_EQ(ReplacedSinceSeen(path), step.replaced) << step.what;
    const auto read = ReadDiskStateFile(path, error);
    ASSERT_TRUE(read) << step.what << ": " << error;
    EXPECT_EQ(read->disks, step.disks) << step.what;
  }
}

TEST(DiskStateFileTest, AfterAFailedWriteTheWriterWritesAgain) {
  qxtesting::ScopedMachineRoot root;
  const std::string path = DiskStateFilePath();
  DiskFigures a;
  a.disk = "/data";
  DiskFigures b = a;
  b.usedPercent = 91;
  DiskStateFileWriter writer(path);
  std::string error;
  ASSERT_TRUE(writer.Write({a}, error)) << error;
  // The file beside it cannot be created while a folder has its name.
  std::filesystem::create_directory(path + ".new");
  EXPECT_FALSE(writer.Write({b}, error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  ASSERT_EQ(ReadDiskStateFile(path, error)->disks, std::vector<DiskFigures>{a}) << "the old file stays";
  std::filesystem::remove(path + ".new");
  ReplacedSinceSeen(path);
  ASSERT_TRUE(writer.Write({b}, error)) << error;
  EXPECT_TRUE(ReplacedSinceSeen(path));
  EXPECT_EQ(ReadDiskStateFile(path, error)->disks, std::vector<DiskFigures>{b});
}

TEST(DiskStateFileTest, AMissingFileIsNoStateAndAMangledOneIsNamed) {
  qxtesting::ScopedMachineRoot root;
  std::string error;
  EXPECT_FALSE(ReadDiskStateFile(DiskStateFilePath(), error));
  EXPECT_EQ(error, "");
  std::ofstream(DiskStateFilePath()) << "{not json";
  EXPECT_FALSE(ReadDiskStateFile(DiskStateFilePath(), error));
  EXPECT_NE(error.find(DiskStateFilePath()), std::string::npos) << error;
}

TEST(TimeTextTest, CimTextBecomesRfc3339WithItsOffset) {
  EXPECT_EQ(Rfc3339OfCim("20261222183713.123000+060"), "2026-12-22T18:37:13.123+01:00");
  EXPECT_EQ(Rfc3339OfCim("20261222183713.123456-330"), "2026-12-22T18:37:13.123-05:30");
  EXPECT_EQ(Rfc3339OfCim("2026122218371X.123000+060"), std::nullopt);
  EXPECT_EQ(Rfc3339OfCim("soon"), std::nullopt);
  // Both forms of one instant agree.
  EXPECT_EQ(Rfc3339OfCim(CimDateTime(kT0)), Rfc3339(kT0));
}

// The cleared indication as the service hands it to the printer: every property under its
// name, the routing fields, one text line, whatever the disk name holds.
class ClearedIndicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = testing::RepositoryWithMof(root_.path() + "/wbem", uR"(class __ExtrinsicEvent { };
      class QX_DiskThresholdClearedIndication : __ExtrinsicEvent {
        string Disk; string PreviousState; uint32 ObservedValue; uint32 WarningThreshold;
        uint32 CriticalThreshold; string Description; datetime IndicationTime; string SystemName; };)");
    ASSERT_TRUE(repo_);
    class_ = testing::ClassObjectOf(*repo_, u"QX_DiskThresholdClearedIndication");
    ASSERT_TRUE(class_);
  }
  qxtesting::ScopedMachineRoot root_;
  std::shared_ptr<wbem::Repository> repo_;
  com_ptr<IWbemClassObject> class_;
};

TEST_F(ClearedIndicationTest, JsonAndTextCarryAnyDiskName) {
  const std::string name = "/mnt/\"q\" back\\slash\nline \\xFF\\xFE";
  Clearing clearing;
  clearing.before = DiskState::Critical;
  clearing.figures.disk = name;
  clearing.figures.device = "/dev/vdb1";
  clearing.figures.fsType = "ext4";
  clearing.figures.sizeBytes = 4'000'000'000ull;
  clearing.figures.freeBytes = 3'000'000'000ull;
  clearing.figures.usedPercent = 25;
  clearing.figures.thresholds = ThresholdPair{80, 90};
  com_ptr<IWbemClassObject> indication;
  ASSERT_EQ(BuildClearedIndication(class_.get(), clearing, "box.example", kT0, indication), S_OK);

  DiskStateBoard board;
  DiskReading reading = Reading(name, 25);
  reading.device = "/dev/vdb1";
  reading.fsType = "ext4";
  reading.sizeBytes = 4'000'000'000ull;
  reading.freeBytes = 3'000'000'000ull;
  board.ApplyRound({reading}, Fixed({{80, 90}}), kT0);
  const IndicationFacts facts = ClaimIndicationFacts(indication.get(), &board);

  const std::string line = FormatIndicationJson(indication.get(), facts);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["Disk"], name);
  EXPECT_EQ(json["PreviousState"], "critical");
  EXPECT_EQ(json["ObservedValue"], 25);
  EXPECT_TRUE(json["ObservedValue"].is_number_unsigned());
  EXPECT_EQ(json["disk"], name);
  EXPECT_EQ(json["device"], "/dev/vdb1");
  EXPECT_EQ(json["fstype"], "ext4");
  EXPECT_EQ(json["state"], "normal");
  EXPECT_EQ(json["severity"], "cleared");
  EXPECT_EQ(json["used_percent"], 25);
  EXPECT_EQ(json["threshold_percent"], 80);
  EXPECT_EQ(json["size_bytes"], 4'000'000'000ull);
  EXPECT_EQ(json["free_bytes"], 3'000'000'000ull);
  EXPECT_EQ(json["host"], "box.example");
  EXPECT_EQ(json["time"], Rfc3339(kT0));

  const std::string text = FormatIndicationText(indication.get(), facts);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("CLEARED"), std::string::npos) << text;
  EXPECT_NE(text.find("slash\\x0Aline"), std::string::npos) << text;
}

}  // namespace
}  // namespace host
