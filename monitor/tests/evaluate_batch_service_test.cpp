// Batch evaluation against the WMI service stand-in: thresholds compiled from MOF into
// root\QXQ\default, modification events made as the service makes them, and disk names
// that must reach exactly their own instance.
#include <gtest/gtest.h>

#include "monitor/event_consumer_sink.h"
#include "monitor/tests/support/hysteresis_cases.h"
#include "monitor/tests/support/wmi_service.h"
#include "monitor/threshold_lists.h"
#include "utf.h"
#include "wmi/tests/support/wbem_fakes.h"

namespace {

const char16_t kThresholds[] = uR"(
#pragma namespace("\\\\.\\root\\QXQ\\default")
instance of QXVelDiskThresh { Name = "C:"; WarningThreshold = 80; CriticalThreshold = 90; };
instance of QXVelDiskThresh { Name = "C:\\mnt\\data"; WarningThreshold = 50; CriticalThreshold = 60; };
instance of QXVelDiskThresh { Name = "O'Brien"; WarningThreshold = 10; CriticalThreshold = 20; };
instance of QXVelDiskThresh { Name = "Wrap1"; WarningThreshold = 1; CriticalThreshold = 5; };
instance of QXVelDiskThresh { Name = "Wrap2"; WarningThreshold = 2; CriticalThreshold = 5; };
instance of QXVelDiskThresh { Name = "Crit2"; WarningThreshold = 1; CriticalThreshold = 2; };
instance of QXVelDiskThresh { Name = "Top"; WarningThreshold = 10; CriticalThreshold = 4294967294; };
instance of QXVelDiskThresh { Name = "Equal"; WarningThreshold = 80; CriticalThreshold = 80; };
instance of QXVelDiskThresh { Name = "NoWarn"; CriticalThreshold = 90; };
)";

class EvaluateBatchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(mCom.result()));
    ASSERT_TRUE(mWmi.Start(kThresholds));
    ResetThreshLists({});
  }
  void TearDown() override { mWmi.Stop(); }

  std::vector<DiskThresholdEvent> Evaluate(const std::vector<com_ptr<IWbemClassObject>>& objects) {
    std::vector<IWbemClassObject*> raw;
    for (const auto& o : objects) raw.push_back(o.get());
    return CEventConsumerSink::EvaluateBatch(static_cast<LONG>(raw.size()), raw.data());
  }
  com_ptr<IWbemClassObject> Used(const std::u16string& name, ULONG used) {
    return mWmi.DiskModificationEvent(name, 100u - used);
  }

  qxtesting::ScopedMachineRoot mRoot;
  wmitest::ScopedComInit mCom;
  monitortest::ServiceRunner mWmi;
};

// The hysteresis table with the thresholds read from the service; each case uses the
// instance whose thresholds it names.
TEST_F(EvaluateBatchServiceTest, HysteresisTable) {
  const std::map<std::pair<ULONG, ULONG>, std::u16string> instanceOf = {
      {{80, 90}, u"C:"}, {{1, 5}, u"Wrap1"}, {{2, 5}, u"Wrap2"}, {{1, 2}, u"Crit2"}, {{10, 4294967294u}, u"Top"}};
  for (const auto& c : monitortest::HysteresisCases()) {
    auto found = instanceOf.find({c.warn, c.crit});
    ASSERT_NE(found, instanceOf.end()) << c.name << ": no instance carries its thresholds";
    ResetThreshLists({});
    for (size_t i = 0; i < c.readings.size(); ++i) {
      const auto& r = c.readings[i];
      std::vector<DiskThresholdEvent> expected;
      if (r.expectedKind != 0) {
        ULONG threshold = r.expectedKind == DISK_THRESHOLD_CRITICAL ? c.crit : c.warn;
        expected.push_back({found->second, r.expectedKind, threshold, r.used});
      }
      EXPECT_EQ(Evaluate({Used(found->second, r.used)}), expected) << c.name << " reading " << i;
    }
  }
}

TEST_F(EvaluateBatchServiceTest, NamesWithBackslashesAndQuotesReachTheirOwnInstance) {
  EXPECT_EQ(Evaluate({Used(u"C:\\mnt\\data", 55), Used(u"O'Brien", 15)}),
            (std::vector<DiskThresholdEvent>{{u"C:\\mnt\\data", 2, 50, 55}, {u"O'Brien", 2, 10, 15}}));
}

// Names built to widen the query. Escaped, each looks for an instance of exactly that name
// and finds none; unescaped, "zz' OR Name='C:" would select C:'s one instance.
TEST_F(EvaluateBatchServiceTest, NamesCannotChangeWhatTheQuerySelects) {
  for (const char16_t* name : {u"zz' OR Name='C:", u"x' OR Name<>'", u"C:\\' OR Name='C:", u"C:\\", u"'", u"\\"}) {
    EXPECT_TRUE(Evaluate({Used(name, 95)}).empty()) << platform::ToUtf8(name);
  }
}

TEST_F(EvaluateBatchServiceTest, InvalidPairsAndUnknownDisksRaiseNothing) {
  EXPECT_TRUE(Evaluate({Used(u"Equal", 95), Used(u"NoWarn", 95), Used(u"Z:", 95)}).empty());
  std::lock_guard<std::mutex> hold(g_ThreshListLock);
  EXPECT_TRUE(mCriticalThreshList.empty());
}

TEST_F(EvaluateBatchServiceTest, OnlyModificationEventsCount) {
  EXPECT_TRUE(Evaluate({mWmi.DiskEvent(u"C:", 5, false)}).empty());
  EXPECT_EQ(Evaluate({mWmi.DiskEvent(u"C:", 5, false), Used(u"C:", 85), Used(u"C:", 95)}),
            (std::vector<DiskThresholdEvent>{{u"C:", 2, 80, 85}, {u"C:", 1, 90, 95}}));
}

// Free space over 100 wraps the used percentage near 2^32: above every critical threshold.
TEST_F(EvaluateBatchServiceTest, FreeSpaceOverAHundredIsCritical) {
  EXPECT_EQ(Evaluate({mWmi.DiskModificationEvent(u"C:", 101)}),
            (std::vector<DiskThresholdEvent>{{u"C:", 1, 90, 0xFFFFFFFFu}}));
}

}  // namespace
