// The consumer sink's IndicateToConsumer: what it queues, when it evaluates, the entries it
// writes to the diagnostic log with their levels, and its reference counting.
#include "monitor/event_consumer_sink.h"

#include <optional>

#include <gtest/gtest.h>

#include "monitor/pending_indication_queue.h"
#include "monitor/tests/support/fake_events.h"
#include "monitor/tests/support/log_capture.h"
#include "monitor/threshold_lists.h"
#include "testing/machine_root.h"
#include "utf.h"

namespace {

using monitortest::DiskEvent;
using monitortest::DiskInstance;
using monitortest::EventAbout;
using monitortest::LogEntry;

// Drives the sink through its COM interface with hand-built disk events, then checks the queued
// records, the threshold flags and the log entries written under the sink's function name. The
// fixture opens the sensor event and resets the lists, a fake WMI answers the threshold queries
// made during evaluation, and Indicate hands the batch over. The queue, the event handle and the
// threshold lists are process-wide, so the tests depend on SetUp and TearDown to keep them apart.
// Log entries are compared as whole ordered lists, so one more message from the sink fails these
// tests.
constexpr char16_t SINK_FUNCTION[] = u"CEventConsumerSink::IndicateToConsumer";

LogEntry Verbose(const std::u16string& message) { return {u"Verbose", SINK_FUNCTION, message}; }
LogEntry Warning(const std::u16string& message) { return {u"Warning", SINK_FUNCTION, message}; }

const LogEntry kExiting = Verbose(u"IndicateToConsumer exiting");
const LogEntry kNoProvider = Verbose(u"IndicateToConsumer g_hSensorEventAvail == NULL");
// The trailing space belongs to the expected text.
const LogEntry kNotFound = Warning(u"IndicateToConsumer Event NOT found ");
LogEntry Entering(int count) {
  return Verbose(u"Entering IndicateToConsumer with " + platform::ToUtf16(std::to_string(count)) + u" objects");
}

std::vector<DiskThresholdEvent> TakeAll() {
  std::vector<DiskThresholdEvent> taken;
  DiskThresholdEvent record;
  while (PendingIndicationQueue::TakeFront(record)) taken.push_back(record);
  return taken;
}

class EventConsumerSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(mCom.result()));
    // Level 2 lets the Verbose entries through, which most of the expected lists contain.
    monitortest::ConfigureLog(2);
    ResetThreshLists({});
    OpenSensorEvent();
    CEventConsumerSink* sink = CEventConsumerSink::Create();
    ASSERT_NE(sink, nullptr);
    // Create's pointer carries no counted reference, as the count of 3 in the last test shows.
    // mSink takes the first one here, so nothing releases `sink` separately.
    ASSERT_EQ(sink->QueryInterface(IID_IWbemUnboundObjectSink, mSink.put_void()), S_OK);
  }
  void TearDown() override {
    CloseSensorEvent();
    CQueueMutexHold hold;
    PendingIndicationQueue::Clear();
  }

  void OpenSensorEvent() {
    CQueueMutexHold hold;
    PendingIndicationQueue::Clear();
    // Manual reset and initially unsignalled: a zero-timeout wait can test the event without
    // consuming the signal.
    g_hSensorEventAvail = CreateEventW(nullptr, TRUE, FALSE, SENSOR_EVENT_NAME);
  }
  void CloseSensorEvent() {
    CQueueMutexHold hold;
    // The null check lets TearDown run after a test that has already closed the event.
    if (g_hSensorEventAvail) CloseHandle(g_hSensorEventAvail);
    g_hSensorEventAvail = nullptr;
  }

  // The objects with their own count, or with `count` given as it is.
  HRESULT Indicate(const std::vector<com_ptr<IWbemClassObject>>& objects, std::optional<LONG> count = std::nullopt) {
    std::vector<IWbemClassObject*> raw;
    // The raw pointers are borrowed; `objects` keeps them alive for the call.
    for (const auto& o : objects) raw.push_back(o.get());
    return mSink->IndicateToConsumer(nullptr, count.value_or(static_cast<LONG>(raw.size())), raw.data());
  }

  // Members are destroyed in reverse order, so mSink lets go of the sink while the fake WMI and
  // COM are still there.
  qxtesting::ScopedMachineRoot mRoot;
  wmitest::ScopedComInit mCom;
  monitortest::FakeThresholdWmi mWmi;
  com_ptr<IWbemUnboundObjectSink> mSink;
};

TEST_F(EventConsumerSinkTest, QueuesTheBatchsEventsAndSignalsTheEvent) {
  for (const WCHAR* disk : {TEXT("C:"), TEXT("D:"), TEXT("E:")}) mWmi.Thresholds(disk, disk, 80, 90);
  // With thresholds 80 and 90, 95 and 99 exceed 90 and give kind 1, 85 lies between and gives kind
  // 2, and 50 gives nothing: four objects, three records in batch order.
  EXPECT_EQ(Indicate({DiskEvent(TEXT("C:"), 95), DiskEvent(TEXT("D:"), 85), DiskEvent(TEXT("E:"), 50),
                      DiskEvent(TEXT("E:"), 99)}),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(WaitForSingleObject(g_hSensorEventAvail, 0), WAIT_OBJECT_0);
  EXPECT_EQ(TakeAll(), (std::vector<DiskThresholdEvent>{{TEXT("C:"), 1, 90, 95},
                                                        {TEXT("D:"), 2, 80, 85},
                                                        {TEXT("E:"), 1, 90, 99}}));
  EXPECT_EQ(monitortest::LogEntriesOf(SINK_FUNCTION), (std::vector{Entering(4), kExiting}));
}

TEST_F(EventConsumerSinkTest, WithoutAnEventProviderNothingIsEvaluated) {
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  CloseSensorEvent();
  EXPECT_EQ(Indicate({DiskEvent(TEXT("C:"), 95)}), WBEM_S_NO_ERROR);
  // An empty query list shows that the missing event is noticed before any threshold is looked up.
  EXPECT_TRUE(mWmi.Queries().empty());
  std::lock_guard<std::mutex> hold(g_ThreshListLock);
  EXPECT_TRUE(mCriticalThreshList.empty());
  EXPECT_TRUE(mWarningThreshList.empty());
  EXPECT_EQ(monitortest::LogEntriesOf(SINK_FUNCTION), (std::vector{Entering(1), kNoProvider, kExiting}));
}

TEST_F(EventConsumerSinkTest, BatchWithoutThresholdEventsIsAWarning) {
  // Apart from "below warning", each case carries a disk at 95 used, which would raise a critical
  // event if evaluated; only the event class or the count prevents it.
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  struct {
    const char* name;
    std::vector<com_ptr<IWbemClassObject>> objects;
    LONG count;
  } cases[] = {
      {"creation event", {EventAbout(DiskInstance(TEXT("C:"), 5).get(), TEXT("__InstanceCreationEvent"))}, 1},
      {"zero count", {DiskEvent(TEXT("C:"), 95)}, 0},
      {"negative count", {DiskEvent(TEXT("C:"), 95)}, -3},
      {"below warning", {DiskEvent(TEXT("C:"), 10)}, 1},
  };
  std::vector<LogEntry> expected;
  for (auto& c : cases) {
    EXPECT_EQ(Indicate(c.objects, c.count), WBEM_S_NO_ERROR) << c.name;
    // The log is not cleared between cases, so the expected entries accumulate and are compared
    // once after the loop.
    expected.insert(expected.end(), {Entering(c.count), kNotFound, kExiting});
  }
  EXPECT_EQ(PendingIndicationQueue::Size(), 0u);
  EXPECT_EQ(monitortest::LogEntriesOf(SINK_FUNCTION), expected);
}

// At the default level (Information) the progress entries are not written; the warning is.
TEST_F(EventConsumerSinkTest, ProgressEntriesAreVerboseOnly) {
  monitortest::ConfigureLog(3);
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  // 95 raises an event and logs only Verbose entries; 10 raises none and leaves the single
  // warning.
  Indicate({DiskEvent(TEXT("C:"), 95)});
  Indicate({DiskEvent(TEXT("C:"), 10)});
  EXPECT_EQ(monitortest::LogEntriesOf(SINK_FUNCTION), (std::vector{kNotFound}));
}

// The event provider goes away while the batch is evaluated: the batch is dropped without a
// trace, and the flags the evaluation set stay set.
TEST_F(EventConsumerSinkTest, ProviderGoneDuringEvaluationDropsTheBatchKeepingTheFlags) {
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  // The hook runs inside ExecQuery, after the sink has found the event open, so the handle is null
  // only by the time the batch is to be queued.
  mWmi.OnQuery([this] { CloseSensorEvent(); });
  EXPECT_EQ(Indicate({DiskEvent(TEXT("C:"), 95)}), WBEM_S_NO_ERROR);
  EXPECT_EQ(PendingIndicationQueue::Size(), 0u);
  {
    std::lock_guard<std::mutex> hold(g_ThreshListLock);
    // If the flag were missing, operator[] would insert 0 and the comparison would still fail.
    EXPECT_EQ(mCriticalThreshList[TEXT("C:")], 1);
  }
  EXPECT_EQ(monitortest::LogEntriesOf(SINK_FUNCTION), (std::vector{Entering(1), kExiting}));
}

TEST_F(EventConsumerSinkTest, AnswersItsOneInterfaceAndCountsReferences) {
  com_ptr<IUnknown> unknown;
  ASSERT_EQ(mSink->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(mSink.get()));
  com_ptr<IWbemEventConsumerProvider> other;
  EXPECT_EQ(mSink->QueryInterface(IID_IWbemEventConsumerProvider, other.put_void()), E_NOINTERFACE);
  EXPECT_EQ(other.get(), nullptr);
  EXPECT_EQ(mSink->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(mSink->AddRef(), 3u);  // mSink, unknown and this one
  EXPECT_EQ(mSink->Release(), 2u);
}

}  // namespace
