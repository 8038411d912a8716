// The indication provider object with fake WMI objects: interfaces and reference counts,
// Initialize and ProvideEvents, the worker that drains the queue, and the shutdown rules
// (a sink that fails or blocks, records queued at the last release, providers in a loop).
#include "provider/indication_provider.h"

#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitor/pending_indication_queue.h"
#include "provider/tests/support/provider_fakes.h"
#include "testing/machine_root.h"

namespace {

using providertest::CBagObject;
using providertest::CFakeInitSink;
using providertest::CRecordingSink;
using providertest::CTestModule;
using providertest::ScopedQueryParserClass;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;

// The lookups below go by this exact name. With any other spelling OpenEventW finds nothing, and a
// test that expects the event to be gone could not tell that from a closed one.
constexpr WCHAR kSensorEventName[] = TEXT("Global\\QXDiskTHardwareIndicationQueueGotEvent");

// Writes the description template the composer would copy from the metadata row.
HRESULT FillWithTemplate(IWbemClassObject* indication, LPCWSTR providerName, LPCWSTR eventId) {
  // Put stores its own copy of the value, so the string is freed here after each call, and before
  // the result is tested so that a failing Put does not leak it. VariantClear also resets vt to
  // VT_EMPTY, which is why the type is set again each time.
  VARIANT v;
  v.vt = VT_BSTR;
  // The %s is left for the provider to fill: with a record for "C:" the delivery test expects
  // "Disk C: is full".
  v.bstrVal = SysAllocString(TEXT("Disk %s is full"));
  HRESULT hr = indication->Put(TEXT("Description"), 0, &v, 0);
  VariantClear(&v);
  if (FAILED(hr)) return hr;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(providerName);
  hr = indication->Put(TEXT("ProviderName"), 0, &v, 0);
  VariantClear(&v);
  if (FAILED(hr)) return hr;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(eventId);
  hr = indication->Put(TEXT("EventID"), 0, &v, 0);
  VariantClear(&v);
  return hr;
}

// Fails before any property is written, so a test can see what the worker does with a record it
// cannot compose.
HRESULT FillFails(IWbemClassObject*, LPCWSTR, LPCWSTR) { return WBEM_E_FAILED; }

// Kind, threshold and observed value come out as EventID, ThresholdValue and ObservedValue:
// Record("D:", 2, 80, 81) is expected to arrive as "2", "80" and "81".
DiskThresholdEvent Record(const char* disk, ULONG kind, ULONG threshold, ULONG observed) {
  DiskThresholdEvent event;
  event.mDiskName = providertest::Widen(disk);
  event.mKind = kind;
  event.mThreshold = threshold;
  event.mObserved = observed;
  return event;
}

// Asks the queue, whereas SensorEventExists looks the name up. The two can differ: while a blocked
// worker outlives its provider, the queue already answers false, but the tests check the name only
// once the worker has ended.
bool SensorEventSet() { return PendingIndicationQueue::IsSensorEventSet(); }

// Whether any handle to the named event is still open anywhere in this process.
bool SensorEventExists() {
  // OpenEventW opens an existing event and does not create one. The handle is closed at once,
  // because an open handle would itself keep the event alive and spoil the next check.
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, kSensorEventName);
  if (!h) return false;
  CloseHandle(h);
  return true;
}

// Members are destroyed in reverse order, so the sinks, services and module go before COM and the
// machine root they were built on. Providers are locals of the tests and are therefore released
// before any of these members.
class IndicationProviderTest : public ::testing::Test {
 protected:
  IndicationProviderTest() {
    indicationClass = CBagObject::MakeClass();
    // Hands out the fixture's class with a reference added for the caller, as a COM out parameter
    // requires. Other paths, "__ExtendedStatus" among them, get WBEM_E_NOT_FOUND, and Initialize
    // still succeeds because it does not examine that second result.
    ON_CALL(services, GetObject(_, _, _, _, _))
        .WillByDefault([this](const BSTR path, LONG, IWbemContext*, IWbemClassObject** out, IWbemCallResult**) {
          if (CWideString(path) != TEXT("QX_DiskThresholdIndication")) return HRESULT(WBEM_E_NOT_FOUND);
          *out = indicationClass.get();
          (*out)->AddRef();
          return HRESULT(WBEM_S_NO_ERROR);
        });
  }

  // The stop time-out bounds how long the last release waits for the worker. The default of 10
  // seconds leaves room for a normal drain; the test with a blocked sink passes 50 ms. EXPECT is
  // used because ASSERT cannot return from a function that has a result.
  com_ptr<IWbemProviderInit> Create(FillAlertIndicationFn fill = FillWithTemplate, DWORD stopTimeoutMs = 10000) {
    com_ptr<IWbemProviderInit> provider;
    EXPECT_EQ(CQXDiskTIndProv::CreateInstanceForTesting(fill, stopTimeoutMs, IID_IWbemProviderInit, provider.put_void()),
              S_OK);
    return provider;
  }

  // Initialize and ProvideEvents, as WMI calls them.
  com_ptr<IWbemProviderInit> CreateProviding(FillAlertIndicationFn fill = FillWithTemplate,
                                             DWORD stopTimeoutMs = 10000) {
    com_ptr<IWbemProviderInit> provider = Create(fill, stopTimeoutMs);
    // The services and both sinks belong to the fixture, not to the provider. The provider only
    // takes references on them, which the tests check through ExtraRefs once it is gone.
    EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, &services, nullptr, &initSink), WBEM_S_NO_ERROR);
    com_ptr<IWbemEventProvider> events = provider.query<IWbemEventProvider>();
    EXPECT_EQ(events->ProvideEvents(&sink, 0), WBEM_S_NO_ERROR);
    return provider;
  }

  // The threads of the process once one worker has come and gone, so threads the runtime
  // starts lazily (a sanitizer's, the platform's) are counted in.
  size_t BaselineThreadCount() {
    // Declared before the provider so that it outlives it: the worker may use the sink until the
    // provider has been released.
    CRecordingSink warmUp;
    com_ptr<IWbemProviderInit> provider = Create();
    EXPECT_EQ(provider.query<IWbemEventProvider>()->ProvideEvents(&warmUp, 0), WBEM_S_NO_ERROR);
    // Released by hand because the count has to be taken after the worker has ended. Left to the
    // end of the scope, the release would come after ThreadCount and the worker would be counted
    // in.
    provider = nullptr;
    return providertest::ThreadCount();
  }

  qxtesting::ScopedMachineRoot root;
  wmitest::ScopedComInit com;
  CTestModule module;
  ::testing::NiceMock<wmitest::MockWbemServices> services;
  CFakeInitSink initSink;
  CRecordingSink sink;
  com_ptr<CBagObject> indicationClass;
};

TEST_F(IndicationProviderTest, AnswersItsFourInterfacesWithOneIdentity) {
  com_ptr<IWbemProviderInit> provider = Create();
  com_ptr<IUnknown> identity = provider.query<IUnknown>();
  ASSERT_TRUE(identity);
  const IID* supported[] = {&IID_IWbemEventProviderSecurity, &IID_IWbemProviderInit, &IID_IWbemEventProvider,
                            &IID_IProvideClassInfo};
  // COM requires that asking for IUnknown through any interface of an object gives the same
  // pointer, since clients compare that pointer to tell objects apart.
  for (const IID* iid : supported) {
    com_ptr<IUnknown> itf;
    ASSERT_EQ(provider->QueryInterface(*iid, itf.put_void()), S_OK);
    EXPECT_EQ(itf.query<IUnknown>(), identity);
  }
  // Starts as a non-null value so that the check below proves QueryInterface clears the out
  // pointer when it fails.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(provider->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(provider->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(IndicationProviderTest, CreationRulesAndTheModuleLock) {
  void* out = reinterpret_cast<void*>(1);
  com_ptr<IUnknown> outer = indicationClass.query<IUnknown>();
  EXPECT_EQ(CQXDiskTIndProv::CreateInstance(outer.get(), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CQXDiskTIndProv::CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

  // An interface it does not have: the object is made and destroyed again.
  EXPECT_EQ(CQXDiskTIndProv::CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  // The short-lived object must undo everything its constructor did: the out pointer is null, the
  // module lock is back at 0 and the event is no longer set.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(module.GetLockCount(), 0);
  EXPECT_FALSE(SensorEventSet());

  {
    com_ptr<IWbemProviderInit> provider = Create();
    EXPECT_EQ(module.GetLockCount(), 1);
    EXPECT_TRUE(SensorEventSet());
  }
  EXPECT_EQ(module.GetLockCount(), 0);
  EXPECT_FALSE(SensorEventSet());
  EXPECT_FALSE(SensorEventExists());
}

TEST_F(IndicationProviderTest, ConstructionDiscardsWhatAnEarlierProviderLeftQueued) {
  {
    com_ptr<IWbemProviderInit> first = Create();
    // Nothing called ProvideEvents on this provider, so no worker takes the record and it stays
    // queued past the release. The append has to happen while a provider lives, because the queue
    // refuses records otherwise.
    ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
  }
  com_ptr<IWbemProviderInit> second = Create();
  DiskThresholdEvent taken;
  EXPECT_FALSE(PendingIndicationQueue::TakeFront(taken));
}

TEST_F(IndicationProviderTest, InitializeRejectsMissingArgumentsAndStoresNothing) {
  com_ptr<IWbemProviderInit> provider = Create();
  // Both null checks have to come before the first use of the services. The second call passes
  // valid services and only lacks the sink, so the reference count below also shows that nothing
  // was stored before the rejection.
  EXPECT_CALL(services, GetObject(_, _, _, _, _)).Times(0);
  EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, nullptr, nullptr, &initSink), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, &services, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  EXPECT_TRUE(initSink.Calls().empty());
  EXPECT_EQ(services.ExtraRefs(), 0);
}

TEST_F(IndicationProviderTest, InitializeReturnsTheFailureOfAMissingClassWithoutTellingTheSink) {
  com_ptr<IWbemProviderInit> provider = Create();
  // WillOnce allows exactly one call, so the test also fails if Initialize goes on to the second
  // class after the first is missing.
  EXPECT_CALL(services, GetObject(_, _, _, _, _)).WillOnce(Return(WBEM_E_NOT_FOUND));
  EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, &services, nullptr, &initSink), WBEM_E_NOT_FOUND);
  EXPECT_TRUE(initSink.Calls().empty());
}

TEST_F(IndicationProviderTest, InitializeFetchesBothClassesAndReportsInitialized) {
  com_ptr<IWbemProviderInit> provider = Create();
  // With no action given, this expectation falls back on the fixture's default and returns the
  // class. The path matchers keep the two expectations apart, so the order of the fetches is left
  // open.
  EXPECT_CALL(services, GetObject(wmitest::WideStrEq(TEXT("QX_DiskThresholdIndication")), 0, nullptr, _, nullptr));
  EXPECT_CALL(services, GetObject(wmitest::WideStrEq(TEXT("__ExtendedStatus")), 0, nullptr, _, nullptr))
      .WillOnce(Return(WBEM_E_NOT_FOUND));  // not examined
  EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, &services, nullptr, &initSink), WBEM_S_NO_ERROR);
  EXPECT_EQ(initSink.Calls(), (std::vector<std::pair<LONG, LONG>>{{WBEM_S_INITIALIZED, 0}}));
  // One reference is kept on the services for the provider's lifetime, and releasing the provider
  // has to give it back.
  EXPECT_EQ(services.ExtraRefs(), 1);
  provider = nullptr;
  EXPECT_EQ(services.ExtraRefs(), 0);
  EXPECT_EQ(initSink.ExtraRefs(), 0);
}

TEST_F(IndicationProviderTest, ProvideEventsReturnsWithTheWorkerRunningAndCompletesTheSink) {
  com_ptr<IWbemProviderInit> provider = Create();
  ASSERT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, &services, nullptr, &initSink), WBEM_S_NO_ERROR);
  com_ptr<IWbemEventProvider> events = provider.query<IWbemEventProvider>();
  EXPECT_EQ(events->ProvideEvents(nullptr, 0), WBEM_E_INVALID_PARAMETER);
  // The rejected call must not have started a worker. The cast goes down from an interface the
  // class derives from, so it adds no reference that would delay the last release.
  EXPECT_EQ(static_cast<CQXDiskTIndProv*>(events.get())->ThreadState(), 0);

  // Taken while this provider has no worker yet. The helper starts and ends a worker of its own,
  // so the figure stands for the process without one.
  const size_t threadsBefore = BaselineThreadCount();
  ASSERT_EQ(events->ProvideEvents(&sink, 0), WBEM_S_NO_ERROR);
  EXPECT_EQ(static_cast<CQXDiskTIndProv*>(events.get())->ThreadState(), 1);
  // The sink records a pointer argument as 1 or 0, so the two trailing zeros mean that no string
  // and no object came with the completion status.
  EXPECT_EQ(sink.StatusCalls(), (std::vector<std::vector<LONG>>{{WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, 0, 0}}));

  // A second call takes the new sink but starts no second worker.
  CRecordingSink second;
  ASSERT_EQ(events->ProvideEvents(&second, 0), WBEM_S_NO_ERROR);
  EXPECT_LE(providertest::ThreadCount(), threadsBefore + 1);
  // The worker has to pick up the sink that is current at delivery, not the one it was started
  // with, so the first sink must see no call.
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
  second.WaitForCalls(1);
  EXPECT_EQ(sink.Calls(), 0u);
  // Both pointers hold a reference on the same object. Shutdown starts with the last release, so
  // dropping just one of them would leave the worker running.
  events = nullptr;
  provider = nullptr;
  EXPECT_EQ(sink.ExtraRefs(), 0);
  EXPECT_EQ(second.ExtraRefs(), 0);
  EXPECT_TRUE(providertest::WaitForThreadCount(threadsBefore));
}

TEST_F(IndicationProviderTest, WorkerDeliversEveryRecordInOrderWithTheDiskProperties) {
  com_ptr<IWbemProviderInit> provider = CreateProviding();
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93), Record("D:", 2, 80, 81)}));
  // The observed value 0x80000000 is 2147483648 unsigned but is expected as "-2147483648": the
  // same 32 bits carried in a signed integer.
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("E:", 2, 80, 0x80000000u)}));
  // Each record gets its own Indicate call, so two records in the first batch and one in the
  // second make three. With the sink unblocked, the third record is already stored when this wait
  // returns.
  sink.WaitForCalls(3);
  const auto received = sink.Received();
  ASSERT_EQ(received.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"1", "90", "93", "Disk C: is full"},
      {"2", "80", "81", "Disk D: is full"},
      {"2", "80", "-2147483648", "Disk E: is full"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // A copy, because operator[] does not work on a const map. A missing property then reads as an
    // empty string and fails its comparison, and the loop goes on.
    auto properties = received[i];
    EXPECT_EQ(properties["ProviderName"], "QX Disk Threshold");
    EXPECT_EQ(properties["EventID"], expected[i][0]);
    EXPECT_EQ(properties["ThresholdValue"], expected[i][1]);
    EXPECT_EQ(properties["ObservedValue"], expected[i][2]);
    EXPECT_EQ(properties["Description"], expected[i][3]);
  }
  // The release waits for the worker, so the instances spawned for the three records must be gone
  // before the live objects are counted.
  provider = nullptr;
  EXPECT_EQ(CBagObject::LiveObjects(), 1);  // only the class definition the test holds
}

TEST_F(IndicationProviderTest, RecordsQueuedAtTheLastReleaseAreDeliveredFirst) {
  com_ptr<IWbemProviderInit> provider = CreateProviding();
  // Blocked before the append; otherwise the worker could finish the first record before the
  // others are queued behind it.
  sink.Block();
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
  sink.WaitForCalls(1);  // the worker is inside Indicate with the first record
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("D:", 1, 90, 95), Record("E:", 2, 80, 82)}));
  // The last release waits for the worker, which is stuck in the blocked sink, so it runs on a
  // second thread while this one unblocks. Whichever of the two comes first, all three records
  // must arrive.
  std::thread releaser([&] { provider = nullptr; });
  sink.Unblock();
  releaser.join();
  EXPECT_EQ(sink.Received().size(), 3u);
  EXPECT_FALSE(SensorEventExists());
}

// The drained event tells a watcher that every record queued has been handed to WMI: also
// while the queue is already empty but the worker is still inside Indicate with the last one.
TEST_F(IndicationProviderTest, TheDrainedEventWaitsForTheLastRecordToBeHandedOn) {
  com_ptr<IWbemProviderInit> provider = CreateProviding();
  unique_handle drained(OpenEventW(SYNCHRONIZE, FALSE, QUEUE_DRAINED_EVENT_NAME));
  ASSERT_TRUE(drained) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(drained.get(), 0), WAIT_OBJECT_0) << "nothing queued";

  sink.Block();
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
  // The sink is already blocked, so the worker cannot finish the record between the append and
  // this check, and the result does not depend on timing.
  EXPECT_EQ(WaitForSingleObject(drained.get(), 0), WAIT_TIMEOUT) << "reset with the append";
  sink.WaitForCalls(1);  // taken: the queue is empty, the record still on its way
  EXPECT_EQ(PendingIndicationQueue::Size(), 0u);
  EXPECT_EQ(WaitForSingleObject(drained.get(), 0), WAIT_TIMEOUT);
  sink.Unblock();
  ASSERT_EQ(WaitForSingleObject(drained.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(sink.Received().size(), 1u);

  // A record whose indication fails is handled too.
  sink.SetResult(WBEM_E_FAILED);
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("D:", 1, 90, 94)}));
  // The append resets the event before it returns, so this wait cannot be satisfied by the signal
  // left from the first record.
  ASSERT_EQ(WaitForSingleObject(drained.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(sink.Calls(), 2u);

  provider = nullptr;
  // A named event lives as long as any handle to it is open, so the test's own handle has to go
  // before the name is looked up.
  drained.reset();
  unique_handle gone(OpenEventW(SYNCHRONIZE, FALSE, QUEUE_DRAINED_EVENT_NAME));
  EXPECT_FALSE(gone) << "closed with the last provider object";
}

TEST_F(IndicationProviderTest, FailingIndicateDropsOnlyThatRecord) {
  com_ptr<IWbemProviderInit> provider = CreateProviding();
  sink.SetResult(WBEM_E_FAILED);
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93), Record("D:", 1, 90, 94)}));
  // Both calls must have read the failing result before it is changed. The sink counts a call and
  // reads the result under one hold of its lock when it is not blocked, so waiting for the count
  // is enough.
  sink.WaitForCalls(2);
  sink.SetResult(WBEM_S_NO_ERROR);
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("E:", 1, 90, 95)}));
  sink.WaitForCalls(3);
  const auto received = sink.Received();
  // The sink stores an object only when its result is a success, so three calls leave one entry,
  // the record for "E:".
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("Description"), "Disk E: is full");
}

TEST_F(IndicationProviderTest, FailingCompositionSendsNothingAndTheWorkerGoesOn) {
  com_ptr<IWbemProviderInit> provider = CreateProviding(FillFails);
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
  // No sink call will come that the test could wait for, so the release serves as the point after
  // which the worker is known to have finished.
  provider = nullptr;  // the worker drains before it sees the stop event
  EXPECT_EQ(sink.Calls(), 0u);
  DiskThresholdEvent left;
  EXPECT_FALSE(PendingIndicationQueue::TakeFront(left)) << "the record was taken and dropped";
  // The instance that was spawned for the failed composition must have been released too.
  EXPECT_EQ(CBagObject::LiveObjects(), 1);
}

TEST_F(IndicationProviderTest, ShutdownEndsInTimeWhileIndicateBlocks) {
  com_ptr<IWbemProviderInit> provider = CreateProviding(FillWithTemplate, /*stopTimeoutMs=*/50);
  sink.Block();
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
  sink.WaitForCalls(1);
  provider = nullptr;  // returns after the time-out although the worker is still inside Indicate
  EXPECT_FALSE(SensorEventSet());
  EXPECT_GT(module.GetLockCount(), 0) << "the worker keeps the module loaded until it ends";
  // The worker still uses the fixture's sink, so the test has to let it go and wait for the module
  // lock to drop before the fixture is destroyed.
  sink.Unblock();
  module.WaitUntilUnlocked();
  EXPECT_EQ(sink.Received().size(), 1u);
  // Checked straight after the module lock reaches 0, so the worker must close its hold on the
  // event before it gives up that lock.
  EXPECT_FALSE(SensorEventExists());
}

TEST_F(IndicationProviderTest, InitializedButNeverProvidingShutsDownAtOnce) {
  com_ptr<IWbemProviderInit> provider = Create();
  ASSERT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, &services, nullptr, &initSink), WBEM_S_NO_ERROR);
  // Without ProvideEvents there is no worker to stop or wait for, so the module lock must already
  // be back at 0 when this release returns.
  provider = nullptr;
  EXPECT_FALSE(SensorEventSet());
  EXPECT_EQ(module.GetLockCount(), 0);
}

TEST_F(IndicationProviderTest, TwoProvidersShareTheEventUntilTheLastOneGoes) {
  com_ptr<IWbemProviderInit> first = Create();
  com_ptr<IWbemProviderInit> second = Create();
  first = nullptr;
  EXPECT_TRUE(SensorEventSet());
  // One provider is still alive, so the append is accepted although neither provider has a worker
  // to deliver it. After the last release the same append is refused.
  EXPECT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
  second = nullptr;
  EXPECT_FALSE(SensorEventSet());
  EXPECT_FALSE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
}

TEST_F(IndicationProviderTest, ProvidersInALoopLeaveNoThreadAndNoHandleBehind) {
  const size_t threadsBefore = BaselineThreadCount();
  for (int i = 0; i < 50; ++i) {
    com_ptr<IWbemProviderInit> provider = CreateProviding();
    // Even rounds queue a record and odd rounds do not, so shutdown runs 25 times with work
    // possibly pending and 25 times with an empty queue.
    if (i % 2 == 0) {
      ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
    }
  }
  EXPECT_TRUE(providertest::WaitForThreadCount(threadsBefore));
  EXPECT_FALSE(SensorEventExists());
  EXPECT_EQ(module.GetLockCount(), 0);
  EXPECT_EQ(sink.ExtraRefs(), 0);
  EXPECT_EQ(services.ExtraRefs(), 0);
  EXPECT_EQ(CBagObject::LiveObjects(), 1);
}

TEST_F(IndicationProviderTest, ConcurrentWmiCallsWhileTheWorkerDelivers) {
  ScopedQueryParserClass parser;
  com_ptr<IWbemProviderInit> provider = CreateProviding();
  // Declared after the provider and so destroyed before it. The explicit release further down is
  // what ends the worker's use of this sink in time.
  CRecordingSink other;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // In each round i the four values of t give four different remainders, so exactly one
        // thread appends a record: 50 rounds make the 50 deliveries expected at the end. Changing
        // the number of threads, rounds or cases changes that figure.
        switch ((t + i) % 4) {
          case 0:
            EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, &services, nullptr, &initSink), S_OK);
            break;
          case 1:
            EXPECT_EQ(provider.query<IWbemEventProvider>()->ProvideEvents(i % 2 ? &sink : &other, 0), S_OK);
            break;
          case 2:
            EXPECT_EQ(provider.query<IWbemEventProviderSecurity>()->AccessCheck(nullptr, nullptr, 0, nullptr), S_OK);
            break;
          default:
            EXPECT_TRUE(PendingIndicationQueue::AppendBatch({Record("C:", 1, 90, 93)}));
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  provider = nullptr;  // everything queued before is delivered to one of the two sinks
  EXPECT_EQ(sink.Received().size() + other.Received().size(), 50u);
  EXPECT_EQ(sink.ExtraRefs(), 0);
  EXPECT_EQ(other.ExtraRefs(), 0);
  EXPECT_EQ(module.GetLockCount(), 0);
}

// AccessCheck: who may subscribe.
struct SidCase {
  const char* name;
  std::vector<BYTE> sid;  // empty: no SID (a temporary consumer)
  LONG length;            // -1: the SID's own size
  HRESULT expected;
};

// Builds the binary form: revision 1, the number of sub-authorities, a six-byte authority with the
// high byte first, then each sub-authority with the low byte first. Sid({32, 544}) is 16 bytes
// long and ends in 32, 0, 0, 0, 32, 2, 0, 0, since 544 is 2 * 256 + 32.
std::vector<BYTE> Sid(std::initializer_list<DWORD> subAuthorities, BYTE authority = 5) {
  std::vector<BYTE> sid = {1, static_cast<BYTE>(subAuthorities.size()), 0, 0, 0, 0, 0, authority};
  for (DWORD s : subAuthorities) {
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<BYTE>(s >> (8 * i)));
  }
  return sid;
}

TEST_F(IndicationProviderTest, AccessCheckAllowsOnlyTheServiceAndAdministrators) {
  ScopedQueryParserClass parser;
  std::vector<BYTE> badRevision = Sid({18});
  badRevision[0] = 2;
  // A length must match the sub-authority count exactly: Sid({32, 544}) has 16 bytes but is passed
  // as 12, Sid({18}) has 12 but is passed as 16, and 4 does not even cover the eight-byte header.
  // Under authority 22 with first sub-authority 1, the second one is a Unix user id.
  const SidCase cases[] = {
      {"temporary consumer", {}, 0, WBEM_S_NO_ERROR},
      {"LocalSystem", Sid({18}), -1, WBEM_S_NO_ERROR},
      {"Administrators", Sid({32, 544}), -1, WBEM_S_NO_ERROR},
      {"Users", Sid({32, 545}), -1, WBEM_E_ACCESS_DENIED},
      {"a user", Sid({21, 1, 2, 3, 1001}), -1, WBEM_E_ACCESS_DENIED},
      {"the service's own account", Sid({1, static_cast<DWORD>(geteuid())}, 22), -1, WBEM_S_NO_ERROR},
      {"an account that administers nothing", Sid({1, 3999999999u}, 22), -1, WBEM_E_ACCESS_DENIED},
      {"Everyone", Sid({0}, 1), -1, WBEM_E_ACCESS_DENIED},
      {"LocalSystem under another authority", Sid({18}, 1), -1, WBEM_E_ACCESS_DENIED},
      {"length too short", Sid({32, 544}), 12, WBEM_E_INVALID_PARAMETER},
      {"length too long", Sid({18}), 16, WBEM_E_INVALID_PARAMETER},
      {"header only", Sid({18}), 4, WBEM_E_INVALID_PARAMETER},
      {"bad revision", badRevision, -1, WBEM_E_INVALID_PARAMETER},
  };
  com_ptr<IWbemProviderInit> provider = Create();
  com_ptr<IWbemEventProviderSecurity> security = provider.query<IWbemEventProviderSecurity>();
  for (const SidCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LONG length = c.length >= 0 ? c.length : static_cast<LONG>(c.sid.size());
    EXPECT_EQ(security->AccessCheck(TEXT("WQL"), TEXT("select * from QX_DiskThresholdIndication"), length,
                                    c.sid.empty() ? nullptr : c.sid.data()),
              c.expected);
  }
  EXPECT_EQ(parser.Creations(), 1) << "the parser is created once and kept";
  EXPECT_EQ(parser.ParserRefs(), 1);
  // Both pointers refer to the same provider, so the parser it keeps is given back only after the
  // second one is cleared.
  provider = nullptr;
  security = nullptr;
  EXPECT_EQ(parser.ParserRefs(), 0);
}

TEST_F(IndicationProviderTest, AccessCheckDeniesWhileTheParserCannotBeCreatedAndTriesAgain) {
  ScopedQueryParserClass parser(E_OUTOFMEMORY);
  com_ptr<IWbemProviderInit> provider = Create();
  com_ptr<IWbemEventProviderSecurity> security = provider.query<IWbemEventProviderSecurity>();
  // A call without a SID is normally allowed, so this error can come only from the missing parser.
  // The failure must not be remembered: the next call tries again, and the factory counts both
  // attempts.
  EXPECT_EQ(security->AccessCheck(nullptr, nullptr, 0, nullptr), E_OUTOFMEMORY);
  parser.SetResult(S_OK);
  EXPECT_EQ(security->AccessCheck(nullptr, nullptr, 0, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(parser.Creations(), 2);
}

TEST_F(IndicationProviderTest, GetClassInfoNeedsAnOutPointer) {
  com_ptr<IWbemProviderInit> provider = Create();
  com_ptr<IProvideClassInfo> info = provider.query<IProvideClassInfo>();
  EXPECT_EQ(info->GetClassInfo(nullptr), E_POINTER);
}

}  // namespace
