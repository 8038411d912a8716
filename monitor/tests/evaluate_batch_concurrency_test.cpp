// Several batches evaluated at once, and resets during evaluation: the flag changes of one
// batch are never interleaved with another's, and the tables stay consistent. Meant to be
// run under ThreadSanitizer as well.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/event_consumer_sink.h"
#include "monitor/tests/support/fake_events.h"
#include "monitor/tests/support/hysteresis_cases.h"
#include "monitor/threshold_lists.h"

namespace {

using monitortest::DiskEvent;
using monitortest::FakeThresholdWmi;

std::vector<DiskThresholdEvent> Evaluate(const std::vector<com_ptr<IWbemClassObject>>& objects) {
  std::vector<IWbemClassObject*> raw;
  for (const auto& o : objects) raw.push_back(o.get());
  return CEventConsumerSink::EvaluateBatch(static_cast<LONG>(raw.size()), raw.data());
}

// Runs `body(i)` on `count` threads, each with COM initialised, and joins them.
template <class Body>
void RunOnThreads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&body, i] {
      wmitest::ScopedComInit com;
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

class EvaluateBatchConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(mCom.result()));
    ResetThreshLists({});
  }
  wmitest::ScopedComInit mCom;
  FakeThresholdWmi mWmi;
};

// Disks of their own: each thread sees exactly the events of the serial run.
TEST_F(EvaluateBatchConcurrencyTest, DisksOfTheirOwnGiveTheSerialResult) {
  constexpr int kThreads = 8;
  const monitortest::HysteresisCase rise = monitortest::HysteresisCases().front();
  std::vector<CWideString> disks;
  for (int i = 0; i < kThreads; ++i) {
    disks.push_back(TEXT("D") + CWideString(1, static_cast<WCHAR>(TEXT('A') + i)) + TEXT(":"));
    mWmi.Thresholds(disks.back(), disks.back(), rise.warn, rise.crit);
  }
  std::vector<std::vector<ULONG>> kinds(kThreads);
  RunOnThreads(kThreads, [&](int i) {
    for (int round = 0; round < 20; ++round) {
      for (const auto& reading : rise.readings) {
        auto batch = Evaluate({DiskEvent(disks[i], reading.used)});
        kinds[i].push_back(batch.empty() ? 0 : batch.front().mKind);
      }
      // Below warn - 2 re-arms both flags for the next round.
      Evaluate({DiskEvent(disks[i], 10)});
    }
  });
  std::vector<ULONG> expected;
  for (int round = 0; round < 20; ++round) {
    for (const auto& reading : rise.readings) expected.push_back(reading.expectedKind);
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(kinds[i], expected) << "thread " << i;
}

// One shared disk; every batch is "above critical, then below warning". Applied as a whole
// each batch raises exactly one critical event whatever the interleaving; a batch whose
// flag changes interleaved with another's could find the critical flag already set.
TEST_F(EvaluateBatchConcurrencyTest, OneBatchIsAppliedAsAWhole) {
  constexpr int kThreads = 8;
  constexpr int kBatches = 100;
  mWmi.Thresholds(TEXT("S:"), TEXT("S:"), 80, 90);
  std::atomic<int> critical{0}, other{0};
  RunOnThreads(kThreads, [&](int) {
    for (int n = 0; n < kBatches; ++n) {
      for (const auto& e : Evaluate({DiskEvent(TEXT("S:"), 95), DiskEvent(TEXT("S:"), 10)})) {
        (e.mKind == DISK_THRESHOLD_CRITICAL ? critical : other)++;
      }
    }
  });
  EXPECT_EQ(critical.load(), kThreads * kBatches);
  EXPECT_EQ(other.load(), 0);
}

// Resets while batches are evaluated: no torn tables, and both tables name the same disks.
TEST_F(EvaluateBatchConcurrencyTest, ResetDuringEvaluationLeavesConsistentTables) {
  constexpr int kEvaluators = 6;
  const CWideStringList disks = {TEXT("C:"), TEXT("D:"), TEXT("E:")};
  for (const auto& d : disks) mWmi.Thresholds(d, d, 80, 90);
  std::atomic<int> evaluatorsLeft{kEvaluators};
  RunOnThreads(kEvaluators + 1, [&](int i) {
    if (i == kEvaluators) {
      // The reset thread keeps resetting until every evaluator is done.
      while (evaluatorsLeft.load() > 0) ResetThreshLists({disks[0], TEXT("Z:")});
      return;
    }
    for (int n = 0; n < 200; ++n) {
      const CWideString& disk = disks[static_cast<size_t>(n + i) % disks.size()];
      for (const auto& e : Evaluate({DiskEvent(disk, 85), DiskEvent(disk, 95)})) {
        EXPECT_EQ(e.mDiskName, disk);
        EXPECT_TRUE(e.mKind == DISK_THRESHOLD_CRITICAL || e.mKind == DISK_THRESHOLD_WARNING);
      }
    }
    evaluatorsLeft--;
  });
  std::lock_guard<std::mutex> hold(g_ThreshListLock);
  ASSERT_EQ(mCriticalThreshList.size(), mWarningThreshList.size());
  for (const auto& [disk, flag] : mCriticalThreshList) {
    EXPECT_TRUE(mWarningThreshList.count(disk)) << "a disk in one table only";
    EXPECT_LE(flag, 1);
  }
}

}  // namespace
