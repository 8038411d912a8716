// The bare hysteresis step over the table of cases, plus what it does to the flags.
#include "monitor/threshold_lists.h"

#include <gtest/gtest.h>

#include "monitor/tests/support/hysteresis_cases.h"

namespace {

using monitortest::HysteresisCase;

class HysteresisTableTest : public ::testing::TestWithParam<HysteresisCase> {};

TEST_P(HysteresisTableTest, RaisesTheExpectedEvents) {
  const HysteresisCase& c = GetParam();
  // Both flags live across the loop, so each reading's expected kind depends on the readings
  // before it in the case.
  BYTE warningFlag = 0, criticalFlag = 0;
  for (size_t i = 0; i < c.readings.size(); ++i) {
    ULONG kind = ApplyThresholdHysteresis(c.readings[i].used, c.warn, c.crit, warningFlag, criticalFlag);
    EXPECT_EQ(kind, c.readings[i].expectedKind) << "reading " << i << " (used " << c.readings[i].used << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HysteresisTableTest, ::testing::ValuesIn(monitortest::HysteresisCases()),
                         [](const auto& info) { return monitortest::CaseName(info.param); });

TEST(HysteresisFlags, FollowTheRiseAndFallOfOneDisk) {
  // With thresholds 80 and 90 the margins lie at 78, 88 and 92. 93 passes 92 and re-arms the
  // warning, so 89 sets it again, while critical stays set because 89 is not below 88. 87 clears
  // critical; 79 keeps the warning and 77 clears it.
  struct {
    ULONG used;
    BYTE warningAfter;
    BYTE criticalAfter;
  } steps[] = {{50, 0, 0}, {85, 1, 0}, {91, 1, 1}, {93, 0, 1}, {89, 1, 1},
               {87, 1, 0}, {80, 1, 0}, {79, 1, 0}, {77, 0, 0}};
  BYTE warningFlag = 0, criticalFlag = 0;
  for (const auto& s : steps) {
    ApplyThresholdHysteresis(s.used, 80, 90, warningFlag, criticalFlag);
    EXPECT_EQ(warningFlag, s.warningAfter) << "after " << s.used;
    EXPECT_EQ(criticalFlag, s.criticalAfter) << "after " << s.used;
  }
}

TEST(ThreshListReset, EmptiesBothTablesAndEntersEveryDiskArmed) {
  {
    // The inner scope releases the lock before ResetThreshLists takes it; std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> hold(g_ThreshListLock);
    // Z: is absent from the new list and must vanish, while C: is listed and must drop from 1 to
    // 0.
    mCriticalThreshList[TEXT("Z:")] = 1;
    mWarningThreshList[TEXT("Z:")] = 1;
    mWarningThreshList[TEXT("C:")] = 1;
  }
  ResetThreshLists({TEXT("C:"), TEXT("D:"), TEXT("c:")});
  std::lock_guard<std::mutex> hold(g_ThreshListLock);
  // "C:" and "c:" stay separate entries because keys compare case-sensitively.
  CThreshFlagList expected{{TEXT("C:"), 0}, {TEXT("D:"), 0}, {TEXT("c:"), 0}};
  EXPECT_EQ(mCriticalThreshList, expected);
  EXPECT_EQ(mWarningThreshList, expected);
}

}  // namespace
