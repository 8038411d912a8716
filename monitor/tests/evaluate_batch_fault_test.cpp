// Batch evaluation against a fake WMI: unusable event objects, threshold queries that find
// none, several rows or time out, invalid threshold pairs, the query text, and the
// ordering and flag rules within and across batches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitor/event_consumer_sink.h"
#include "monitor/tests/support/fake_events.h"
#include "monitor/tests/support/hysteresis_cases.h"
#include "monitor/threshold_lists.h"
#include "utf.h"

namespace {

using monitortest::DiskEvent;
using monitortest::DiskInstance;
using monitortest::EventAbout;
using monitortest::FakeThresholdWmi;
using monitortest::ThresholdRow;

// The tests pass hand-built event objects to CEventConsumerSink::EvaluateBatch and check the
// returned threshold events, the queries recorded by the fake WMI and the flags left in the global
// tables. Rows are registered with the fake first, because it refuses a query it has no answer
// for. Queries are sent in upper case, so the registered query texts are upper case too, while
// events keep the disk name as it was spelled in the event object. Kind 1 is critical and kind 2
// is warning. The tables outlive a test, so SetUp empties them.
DiskThresholdEvent Event(const CWideString& name, ULONG kind, ULONG threshold, ULONG observed) {
  return DiskThresholdEvent{name, kind, threshold, observed};
}

// The raw array borrows its pointers; `objects` holds the references until the call returns. An
// empty com_ptr is passed on as a null entry.
std::vector<DiskThresholdEvent> Evaluate(const std::vector<com_ptr<IWbemClassObject>>& objects) {
  std::vector<IWbemClassObject*> raw;
  for (const auto& o : objects) raw.push_back(o.get());
  return CEventConsumerSink::EvaluateBatch(static_cast<LONG>(raw.size()), raw.data());
}

// Flags of one disk; nullopt when the disk is in neither table.
struct Flags {
  // 1 after a warning has been raised, which holds back further warnings; 0 when armed. A rise
  // well past the critical threshold clears it as well.
  BYTE warning;
  BYTE critical;
  bool operator==(const Flags&) const = default;
};
std::optional<Flags> FlagsOf(const CWideString& disk) {
  std::lock_guard<std::mutex> hold(g_ThreshListLock);
  auto w = mWarningThreshList.find(disk);
  auto c = mCriticalThreshList.find(disk);
  EXPECT_EQ(w == mWarningThreshList.end(), c == mCriticalThreshList.end()) << "tables disagree";
  // A failed EXPECT does not leave the function, so both iterators are checked again before either
  // is dereferenced.
  if (w == mWarningThreshList.end() || c == mCriticalThreshList.end()) return std::nullopt;
  return Flags{w->second, c->second};
}

class EvaluateBatchFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(mCom.result()));
    ResetThreshLists({});
  }
  wmitest::ScopedComInit mCom;
  // Declared after mCom, so the fake and the objects it holds are released while COM is still
  // initialised.
  FakeThresholdWmi mWmi;
};

TEST_F(EvaluateBatchFaultTest, QueriesTheDisksThresholdsInItsNamespace) {
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  EXPECT_EQ(Evaluate({DiskEvent(TEXT("C:"), 95)}), (std::vector{Event(TEXT("C:"), 1, 90, 95)}));
  EXPECT_EQ(mWmi.Namespaces(), (std::vector<CWideString>{TEXT("root\\QXQ\\default")}));
  EXPECT_EQ(mWmi.Queries(), (std::vector<CWideString>{TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'C:'")}));
}

// A backslash goes before each backslash and each single quote, as these could end or alter the
// single-quoted literal; double quotes pass unchanged. The name a\'b has one of each, so it is
// sent as A, two backslashes, a backslash with the quote, then B.
TEST_F(EvaluateBatchFaultTest, EscapesBackslashesAndQuotesInTheDiskName) {
  struct {
    const WCHAR* name;
    const WCHAR* sent;
  } cases[] = {
      {TEXT("x' OR Name<>'"), TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'X\\' OR NAME<>\\''")},
      {TEXT("C:\\mnt\\data"), TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'C:\\\\MNT\\\\DATA'")},
      {TEXT("a\\'b"), TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'A\\\\\\'B'")},
      {TEXT("say \"hi\""), TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'SAY \"HI\"'")},
  };
  // None of these names has a row, so the queries are refused, but the fake still records the text
  // it was sent.
  for (const auto& c : cases) Evaluate({DiskEvent(c.name, 95)});
  std::vector<CWideString> expected;
  for (const auto& c : cases) expected.push_back(c.sent);
  EXPECT_EQ(mWmi.Queries(), expected);
}

TEST_F(EvaluateBatchFaultTest, NameWithANullCharacterIsNotQueried) {
  // The explicit length of 11 keeps the null and the text behind it in the name; built from the
  // pointer alone, the string would end after "C:".
  Evaluate({DiskEvent(CWideString(TEXT("C:\0' OR 1=1"), 11), 95)});
  EXPECT_TRUE(mWmi.Queries().empty());
}

TEST_F(EvaluateBatchFaultTest, DiskWithoutExactlyOneThresholdRowIsPassedOver) {
  // The two rows differ just in the case of their names, so one upper-case query matches both.
  // With two candidates neither pair is used.
  mWmi.Answer(TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'TWO'"),
              {ThresholdRow(TEXT("two"), 80, 90), ThresholdRow(TEXT("TWO"), 80, 90)});
  mWmi.Answer(TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'NONE'"), {});
  mWmi.Answer(TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'STALLED'"), {}, WBEM_S_TIMEDOUT);
  mWmi.Answer(TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'BROKEN'"), {}, WBEM_E_PROVIDER_FAILURE);
  // 'UNKNOWN' is not in the table: the query itself is refused.
  for (const WCHAR* name : {TEXT("two"), TEXT("none"), TEXT("stalled"), TEXT("broken"), TEXT("unknown")}) {
    EXPECT_TRUE(Evaluate({DiskEvent(name, 95)}).empty()) << platform::ToUtf8(name);
    // The disk is not even entered with flags of 0: a disk gets its entry once a valid threshold
    // pair has been read for it.
    EXPECT_EQ(FlagsOf(name), std::nullopt) << "no flag may change";
  }
}

// The number of rows decides, not the status: a time-out with one row is used, whereas the STALLED
// disk above, timed out with no row, is passed over.
TEST_F(EvaluateBatchFaultTest, OneRowThatCameWithATimeOutStillCounts) {
  mWmi.Answer(TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'SLOW'"), {ThresholdRow(TEXT("slow"), 80, 90)},
              WBEM_S_TIMEDOUT);
  EXPECT_EQ(Evaluate({DiskEvent(TEXT("slow"), 85)}), (std::vector{Event(TEXT("slow"), 2, 80, 85)}));
}

TEST_F(EvaluateBatchFaultTest, NoConnectionPassesEveryDiskOver) {
  // The row is registered, so the failed connection is the one thing that can keep 95 from raising
  // a critical event.
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  mWmi.FailConnections(WBEM_E_TRANSPORT_FAILURE);
  EXPECT_TRUE(Evaluate({DiskEvent(TEXT("C:"), 95)}).empty());
  EXPECT_EQ(FlagsOf(TEXT("C:")), std::nullopt);
}

TEST_F(EvaluateBatchFaultTest, InvalidThresholdPairsChangeNothing) {
  // A usable pair has both thresholds above 0 and the warning below the critical one. Each case
  // breaks one of these rules.
  struct {
    const WCHAR* name;
    UINT32 warn, crit;
  } cases[] = {{TEXT("EQUAL"), 80, 80}, {TEXT("NOWARN"), 0, 90}, {TEXT("NOCRIT"), 80, 0}, {TEXT("INVERTED"), 90, 80}};
  for (const auto& c : cases) {
    mWmi.Thresholds(c.name, c.name, c.warn, c.crit);
    // The readings lie below, on and above the thresholds, so a pair that slipped through the
    // check would show up as an event or as an entry in the tables.
    for (ULONG used : {0u, 50u, 80u, 85u, 90u, 95u, 100u}) {
      EXPECT_TRUE(Evaluate({DiskEvent(c.name, used)}).empty()) << platform::ToUtf8(c.name) << " " << used;
    }
    EXPECT_EQ(FlagsOf(c.name), std::nullopt);
  }
  // Unreadable thresholds count as 0.
  auto row = wmitest::CFakeClassObject::Make();
  // The null warning threshold makes this the pair 0 and 90, which is invalid in the same way as
  // NOWARN.
  row->SetString(TEXT("Name"), TEXT("NULLS")).SetNull(TEXT("WarningThreshold")).SetUInt32(TEXT("CriticalThreshold"), 90);
  mWmi.Answer(TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = 'NULLS'"), {com_ptr<IWbemClassObject>(row.get())});
  EXPECT_TRUE(Evaluate({DiskEvent(TEXT("NULLS"), 85)}).empty());
}

// An object counts when its own class is exactly the modification event, its TargetInstance holds
// an object, and that object's class is exactly the logical disk class. Each entry fails one of
// these conditions, and the last is a null pointer.
TEST_F(EvaluateBatchFaultTest, UnusableEventObjectsArePassedOverSilently) {
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  auto disk = DiskInstance(TEXT("C:"), 5);
  auto noClass = wmitest::CFakeClassObject::Make();
  noClass->SetObject(TEXT("TargetInstance"), disk.get());
  auto noTarget = wmitest::CFakeClassObject::Make();
  noTarget->SetString(TEXT("__CLASS"), monitortest::MODIFICATION_EVENT);
  auto nullTarget = wmitest::CFakeClassObject::Make();
  nullTarget->SetString(TEXT("__CLASS"), monitortest::MODIFICATION_EVENT).SetNull(TEXT("TargetInstance"));
  auto textTarget = wmitest::CFakeClassObject::Make();
  textTarget->SetString(TEXT("__CLASS"), monitortest::MODIFICATION_EVENT).SetString(TEXT("TargetInstance"), TEXT("C:"));
  std::vector<com_ptr<IWbemClassObject>> objects = {
      EventAbout(disk.get(), TEXT("__InstanceCreationEvent")),
      EventAbout(disk.get(), TEXT("__instancemodificationevent")),  // class names compare case-sensitively
      EventAbout(DiskInstance(TEXT("C:"), 5, TEXT("Win32_LogicalDisk")).get()),
      EventAbout(DiskInstance(TEXT("C:"), 5, TEXT("win32_perfformatteddata_perfdisk_logicaldisk")).get()),
      com_ptr<IWbemClassObject>(noClass.get()),
      com_ptr<IWbemClassObject>(noTarget.get()),
      com_ptr<IWbemClassObject>(nullTarget.get()),
      com_ptr<IWbemClassObject>(textTarget.get()),
      nullptr,
  };
  EXPECT_TRUE(Evaluate(objects).empty());
  // No query at all shows that the objects were turned away before the threshold lookup, so the
  // result does not hang on the disk's reading.
  EXPECT_TRUE(mWmi.Queries().empty());
  EXPECT_EQ(FlagsOf(TEXT("C:")), std::nullopt);
}

TEST_F(EvaluateBatchFaultTest, ZeroOrNegativeCountEvaluatesNothing) {
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  com_ptr<IWbemClassObject> event = DiskEvent(TEXT("C:"), 95);
  // The array holds an event that would raise a critical one, so it is the count that stops the
  // first two calls. The third has a count of 1 but no array.
  IWbemClassObject* raw[] = {event.get()};
  EXPECT_TRUE(CEventConsumerSink::EvaluateBatch(0, raw).empty());
  EXPECT_TRUE(CEventConsumerSink::EvaluateBatch(-1, raw).empty());
  EXPECT_TRUE(CEventConsumerSink::EvaluateBatch(1, nullptr).empty());
  EXPECT_TRUE(mWmi.Queries().empty());
}

TEST_F(EvaluateBatchFaultTest, UnreadableNameIsEvaluatedUnderTheEmptyName) {
  mWmi.Thresholds(TEXT(""), TEXT(""), 80, 90);
  auto disk = wmitest::CFakeClassObject::Make();
  disk->SetString(TEXT("__CLASS"), monitortest::LOGICAL_DISK).SetNull(TEXT("Name")).SetUInt32(TEXT("PercentFreeSpace"), 10);
  // Free space of 10 gives used 90. That is over 80 but not over 90, since a threshold must be
  // exceeded and not just reached, so a warning comes out.
  EXPECT_EQ(Evaluate({EventAbout(disk.get())}), (std::vector{Event(TEXT(""), 2, 80, 90)}));
}

TEST_F(EvaluateBatchFaultTest, UnreadableFreeSpaceCountsAsFull) {
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  auto disk = wmitest::CFakeClassObject::Make();
  disk->SetString(TEXT("__CLASS"), monitortest::LOGICAL_DISK).SetString(TEXT("Name"), TEXT("C:"));
  // The missing property is read as 0 free, giving used 100 and a critical event.
  EXPECT_EQ(Evaluate({EventAbout(disk.get())}), (std::vector{Event(TEXT("C:"), 1, 90, 100)}));
}

TEST_F(EvaluateBatchFaultTest, EventsComeOutInTheOrderFoundAndLaterObjectsSeeEarlierFlags) {
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  mWmi.Thresholds(TEXT("D:"), TEXT("D:"), 50, 60);
  // C: at 85 raises a warning, D: at 10 nothing, C: at 95 a critical event, D: at 55 a warning.
  // The final C: at 96 finds the critical flag set two objects earlier and adds nothing.
  auto batch = Evaluate({DiskEvent(TEXT("C:"), 85), DiskEvent(TEXT("D:"), 10), DiskEvent(TEXT("C:"), 95),
                         DiskEvent(TEXT("D:"), 55), DiskEvent(TEXT("C:"), 96)});
  EXPECT_EQ(batch, (std::vector{Event(TEXT("C:"), 2, 80, 85), Event(TEXT("C:"), 1, 90, 95),
                                Event(TEXT("D:"), 2, 50, 55)}));
  EXPECT_EQ(FlagsOf(TEXT("C:")), (Flags{0, 1}));  // 95 > crit + 2 cleared the warning flag
  EXPECT_EQ(FlagsOf(TEXT("D:")), (Flags{1, 0}));
}

TEST_F(EvaluateBatchFaultTest, DiskNamesDifferingInCaseHaveFlagsOfTheirOwn) {
  // WMI matches the threshold row whatever the case; the flag tables do not.
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  EXPECT_EQ(Evaluate({DiskEvent(TEXT("C:"), 85)}).size(), 1u);
  // Had the two spellings shared an entry, the warning flag set by "C:" would have held this event
  // back.
  EXPECT_EQ(Evaluate({DiskEvent(TEXT("c:"), 85)}), (std::vector{Event(TEXT("c:"), 2, 80, 85)}));
  EXPECT_EQ(FlagsOf(TEXT("C:")), (Flags{1, 0}));
  EXPECT_EQ(FlagsOf(TEXT("c:")), (Flags{1, 0}));
}

TEST_F(EvaluateBatchFaultTest, DiskNotSeededIsEnteredArmedAtItsFirstEvaluatedEvent) {
  mWmi.Thresholds(TEXT("E:"), TEXT("E:"), 80, 90);
  ResetThreshLists({TEXT("C:")});
  EXPECT_EQ(FlagsOf(TEXT("E:")), std::nullopt);
  // Used 80 does not exceed 80, so no event results, but the evaluation has already made the entry
  // with both flags at 0.
  EXPECT_TRUE(Evaluate({DiskEvent(TEXT("E:"), 80)}).empty());  // at warn: evaluated, no change
  EXPECT_EQ(FlagsOf(TEXT("E:")), (Flags{0, 0}));
}

TEST_F(EvaluateBatchFaultTest, ResetRearmsADiskStillBeyondItsThreshold) {
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), 80, 90);
  EXPECT_EQ(Evaluate({DiskEvent(TEXT("C:"), 95)}).size(), 1u);
  EXPECT_TRUE(Evaluate({DiskEvent(TEXT("C:"), 95)}).empty());
  // The reset puts the flags back to 0 without looking at the current reading, so the same 95 is
  // reported again.
  ResetThreshLists({TEXT("C:")});
  EXPECT_EQ(Evaluate({DiskEvent(TEXT("C:"), 95)}), (std::vector{Event(TEXT("C:"), 1, 90, 95)}));
}

// The whole hysteresis table through EvaluateBatch, one reading per batch, the free space
// given as WMI gives it (100 - used, so the wrapped cases arrive as free space over 100).
class EvaluateBatchHysteresisTest : public EvaluateBatchFaultTest,
                                    public ::testing::WithParamInterface<monitortest::HysteresisCase> {};

TEST_P(EvaluateBatchHysteresisTest, RaisesTheExpectedEvents) {
  const auto& c = GetParam();
  mWmi.Thresholds(TEXT("C:"), TEXT("C:"), c.warn, c.crit);
  // The readings of a case depend on their order: the flags left by one reading decide what the
  // next one raises, so nothing is reset inside the loop.
  for (size_t i = 0; i < c.readings.size(); ++i) {
    const auto& r = c.readings[i];
    std::vector<DiskThresholdEvent> expected;
    if (r.expectedKind != 0) {
      // The event carries the threshold that was crossed, so the kind selects which of the pair is
      // expected.
      expected.push_back(Event(TEXT("C:"), r.expectedKind, r.expectedKind == DISK_THRESHOLD_CRITICAL ? c.crit : c.warn,
                               r.used));
    }
    EXPECT_EQ(Evaluate({DiskEvent(TEXT("C:"), r.used)}), expected) << "reading " << i << " (used " << r.used << ")";
  }
}

// Each table entry becomes a test of its own, and CaseName has to give names that are unique and
// valid for GoogleTest.
INSTANTIATE_TEST_SUITE_P(Table, EvaluateBatchHysteresisTest, ::testing::ValuesIn(monitortest::HysteresisCases()),
                         [](const auto& info) { return monitortest::CaseName(info.param); });

}  // namespace
