// The check mode's result: the exit code by the worst state, the summary text and the
// performance data with labels quoted as monitoring plugins require.
#include "check_summary.h"

#include <gtest/gtest.h>

namespace host {
namespace {

DiskFigures Disk(std::string name, uint32_t used, DiskState state, std::optional<ThresholdPair> pair = {{80, 90}}) {
  DiskFigures d;
  d.disk = std::move(name);
  d.usedPercent = used;
  d.state = state;
  d.thresholds = pair;
  return d;
}

TEST(CheckSummaryTest, ExitCodeAndLineByTheWorstState) {
  struct Case {
    const char* name;
    std::vector<DiskFigures> disks;
    int exitCode;
    std::string line;
  };
  const Case cases[] = {
      {"NoDiskIsUnknown", {}, 3, "DISK UNKNOWN - no disk could be read"},
      {"AllNormal",
       {Disk("/", 23, DiskState::Normal), Disk("/data", 50, DiskState::Normal)},
       0,
       "DISK OK - 2 disk(s) normal | '/'=23%;80;90;0;100 '/data'=50%;80;90;0;100"},
      {"OneWarning",
       {Disk("/", 23, DiskState::Normal), Disk("/data", 85, DiskState::Warning)},
       1,
       "DISK WARNING - /data warning (85% used, warning 80%) | '/'=23%;80;90;0;100 '/data'=85%;80;90;0;100"},
      {"CriticalWinsAndWarningsFollow",
       {Disk("/", 85, DiskState::Warning), Disk("/data", 91, DiskState::Critical)},
       2,
       "DISK CRITICAL - /data critical (91% used, critical 90%); / warning (85% used, warning 80%) | "
       "'/'=85%;80;90;0;100 '/data'=91%;80;90;0;100"},
      // Levels the module never alerts on are not given to the scheduler either.
      {"PairsThatNeverAlertHaveNoLevels",
       {Disk("/x", 99, DiskState::Normal, ThresholdPair{90, 80}), Disk("/y", 10, DiskState::Normal, std::nullopt)},
       0,
       "DISK OK - 2 disk(s) normal | '/x'=99%;;;0;100 '/y'=10%;;;0;100"},
  };
  for (const Case& c : cases) {
    const CheckResult r = SummarizeCheck(c.disks);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.line, c.line) << c.name;
  }
}

TEST(CheckSummaryTest, LabelsAreQuotedWhateverTheNameHolds) {
  EXPECT_EQ(PerfData(Disk("/mnt/it's", 5, DiskState::Normal)), "'/mnt/it''s'=5%;80;90;0;100");
  EXPECT_EQ(PerfData(Disk("/a=b c", 5, DiskState::Normal)), "'/a\\x3Db c'=5%;80;90;0;100");
  EXPECT_EQ(PerfData(Disk("/new\nline", 5, DiskState::Normal)), "'/new\\x0Aline'=5%;80;90;0;100");
  // A '|' in a name stays in its quoted label but not in the text before the data.
  const CheckResult r = SummarizeCheck({Disk("/a|b", 85, DiskState::Warning)});
  EXPECT_EQ(r.line, "DISK WARNING - /a/b warning (85% used, warning 80%) | '/a|b'=85%;80;90;0;100");
}

}  // namespace
}  // namespace host
