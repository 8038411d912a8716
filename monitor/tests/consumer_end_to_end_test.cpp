// The consumer provider driven by the WMI service stand-in: a permanent subscription
// (__EventFilter, a DiskThreshEventConsumer instance, __FilterToConsumerBinding) on a polled
// disk class delivers modification events to the sink, which evaluates them against
// QXVelDiskThresh and queues the threshold events, or drops the batch while no event
// provider exists.
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "monitor/event_consumer_provider.h"
#include "monitor/pending_indication_queue.h"
#include "monitor/tests/support/log_capture.h"
#include "monitor/threshold_lists.h"
#include "testing/machine_root.h"
#include "utf.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/providers/service_bridge.h"
#include "wbem/service/service.h"
#include "wmi/tests/support/wbem_fakes.h"

namespace {

// The fixture runs the chain in one process: this MOF text compiled into a repository, a disk
// provider whose readings the tests set, and the consumer provider reached through its COM class.
// Readings go in through Poll, which polls and flushes, and the events that the sink queued come
// back out through TakeAll. The queue, the flag tables and g_hSensorEventAvail are globals shared
// with the code under test, so the fixture resets them around each test. Subscriptions must be
// started and a baseline poll made before a changed reading is expected to give an event.
constexpr char16_t kDeployment[] = uR"(
#pragma namespace("\\\\.\\root\\CIMv2")
[dynamic, provider("QXTestDisks")] class Win32_PerfFormattedData_PerfDisk_LogicalDisk {
  [key] string Name;
  uint32 PercentFreeSpace;
};
class DiskThreshEventConsumer : __EventConsumer { [key] string Name; };
instance of __Win32Provider as $P {
  Name = "QXDiskTEventConsProv"; CLSID = "{983B5F27-AFDF-49F0-8C39-447DD6CF9325}";
};
instance of __EventConsumerProviderRegistration { Provider = $P; ConsumerClassNames = {"DiskThreshEventConsumer"}; };
instance of __EventFilter as $F {
  Name = "QXDiskThresholdFilter"; QueryLanguage = "WQL";
  Query = "SELECT * FROM __InstanceModificationEvent WITHIN 10 "
          "WHERE TargetInstance ISA 'Win32_PerfFormattedData_PerfDisk_LogicalDisk'";
};
instance of DiskThreshEventConsumer as $C { Name = "QXDiskThresholdConsumer"; };
instance of __FilterToConsumerBinding { Filter = $F; Consumer = $C; };

#pragma namespace("\\\\.\\root\\QXQ\\default")
class QXVelDiskThresh { [key] string Name; uint32 WarningThreshold; uint32 CriticalThreshold; };
instance of QXVelDiskThresh { Name = "C:"; WarningThreshold = 80; CriticalThreshold = 90; };
instance of QXVelDiskThresh { Name = "D:"; WarningThreshold = 70; CriticalThreshold = 90; };
)";

// The logical disks, served by a C++ instance provider and polled by the service.
class Disks : public wbem::providers::InstanceProvider {
 public:
  explicit Disks(wbem::ClassPtr cls) : mClass(std::move(cls)) {}
  HRESULT enumerate(const wbem::CallContext&, const wbem::ClassDef&,
                    const std::function<bool(wbem::ObjectPtr)>& each) override {
    // The instances are built under the lock but handed out after it is released, so the callback
    // runs without mMutex held and cannot deadlock against Set.
    std::vector<wbem::ObjectPtr> all;
    {
      std::lock_guard<std::mutex> hold(mMutex);
      for (const auto& [name, free] : mDisks) {
        wbem::Object disk = wbem::Object::MakeInstance(mClass);
        EXPECT_TRUE(disk.put(u"Name", wbem::Value::String(name)).ok());
        EXPECT_TRUE(disk.put(u"PercentFreeSpace", wbem::Value::Unsigned(free)).ok());
        all.push_back(std::make_shared<wbem::Object>(std::move(disk)));
      }
    }
    for (auto& disk : all) {
      if (!each(disk)) break;
    }
    return WBEM_S_NO_ERROR;
  }
  // Replaces the whole list. The lock keeps an enumeration running at the same time from reading a
  // half-replaced vector.
  void Set(std::vector<std::pair<std::u16string, UINT32>> disks) {
    std::lock_guard<std::mutex> hold(mMutex);
    mDisks = std::move(disks);
  }

 private:
  wbem::ClassPtr mClass;
  std::mutex mMutex;
  std::vector<std::pair<std::u16string, UINT32>> mDisks;
};

// Empties the global queue from the front, so a second call returns just what was queued since the
// first.
std::vector<DiskThresholdEvent> TakeAll() {
  std::vector<DiskThresholdEvent> taken;
  DiskThresholdEvent record;
  while (PendingIndicationQueue::TakeFront(record)) taken.push_back(record);
  return taken;
}

class ConsumerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(mCom.result()));
    monitortest::ConfigureLog(2);
    ResetThreshLists({});
    // The class object is registered before the service starts, so that the CLSID named by the
    // MOF's __Win32Provider can be activated from mFactory when the subscription needs its
    // consumer provider.
    ASSERT_EQ(CoRegisterClassObject(CLSID_QXDiskTEventConsProv, mFactory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &mCookie),
              S_OK);
    auto started = wbem::ScopedService::Start();
    ASSERT_TRUE(started) << started.error().message;
    mService = std::move(*started);
    mHost = wbem::providers::InstallProviderHost(mService->service());
    wbem::Repository& repo = mService->service().repository();
    for (const char16_t* ns : {u"root\\CIMv2", u"root\\QXQ\\default"}) ASSERT_TRUE(repo.create_namespace(ns));
    wbem::MofLoadResult loaded = wbem::CompileMofText(kDeployment, "deployment.mof", repo);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
    // The class comes from the compiled MOF, so this must follow the compilation. Disks builds its
    // instances from this class.
    auto cls = repo.get_class(u"root\\CIMv2", u"Win32_PerfFormattedData_PerfDisk_LogicalDisk");
    ASSERT_TRUE(cls);
    mDisks = std::make_shared<Disks>(*cls);
    mHost->register_instance_provider(u"root\\CIMv2", u"Win32_PerfFormattedData_PerfDisk_LogicalDisk", mDisks);
  }
  // GoogleTest calls this even when an ASSERT in SetUp failed, hence the null check on mService.
  // Dispatch is detached before the host is destroyed, and the host goes before the service it was
  // installed on.
  void TearDown() override {
    if (mService) mService->service().set_dispatch(nullptr);
    mHost.reset();
    mService.reset();
    CoRevokeClassObject(mCookie);
    SetSensorEvent(false);
    CQueueMutexHold hold;
    PendingIndicationQueue::Clear();
  }

  // What an event provider object does to g_hSensorEventAvail when it comes and goes.
  void SetSensorEvent(bool open) {
    CQueueMutexHold hold;
    if (open && !g_hSensorEventAvail) {
      PendingIndicationQueue::Clear();
      // Manual reset, initially not signalled: a successful wait does not consume the signal, so a
      // test can check the state without changing it.
      g_hSensorEventAvail = CreateEventW(nullptr, TRUE, FALSE, SENSOR_EVENT_NAME);
    } else if (!open && g_hSensorEventAvail) {
      CloseHandle(g_hSensorEventAvail);
      g_hSensorEventAvail = nullptr;
    }
  }

  // One polling round with the disks at these free percentages, delivered.
  void Poll(std::vector<std::pair<std::u16string, UINT32>> disks) {
    mDisks->Set(std::move(disks));
    mHost->poller().poll_now();
    // Without the flush a caller could look at the queue or the log before the sink has seen the
    // events of this round.
    mHost->hub().flush();
  }

  BYTE CriticalFlag(const CWideString& disk) {
    std::lock_guard<std::mutex> hold(g_ThreshListLock);
    auto found = mCriticalThreshList.find(disk);
    // 0xFF marks a disk that has no entry, which keeps it apart from the flag values 0 and 1.
    return found == mCriticalThreshList.end() ? 0xFF : found->second;
  }

  // Members are destroyed in reverse order, so the machine root and COM outlive the factory, the
  // service and the host declared below them.
  qxtesting::ScopedMachineRoot mRoot;
  wmitest::ScopedComInit mCom;
  // Serves CQXDiskTEventConsProv to the service as the module's class factory would.
  com_ptr<IClassFactory> mFactory = MakeClassFactoryFor<CQXDiskTEventConsProv>();
  DWORD mCookie = 0;
  std::unique_ptr<wbem::ScopedService> mService;
  std::shared_ptr<wbem::providers::ProviderHost> mHost;
  std::shared_ptr<Disks> mDisks;
};

TEST_F(ConsumerEndToEndTest, ModificationEventsBecomeQueuedThresholdEvents) {
  SetSensorEvent(true);
  // The disks are set before the subscriptions start because the provider's Initialize lists them
  // to fill the flag tables.
  mDisks->Set({{u"C:", 50}, {u"D:", 50}});
  ASSERT_TRUE(mHost->start_permanent_subscriptions().ok());
  ASSERT_TRUE(mHost->problems().empty()) << mHost->problems().front();
  ASSERT_EQ(mHost->hub().subscriptions().size(), 1u);
  {
    // Initialize entered every disk the service lists, armed.
    std::lock_guard<std::mutex> hold(g_ThreshListLock);
    EXPECT_EQ(mCriticalThreshList, (CThreshFlagList{{TEXT("C:"), 0}, {TEXT("D:"), 0}}));
  }
  mHost->poller().poll_now();  // the baseline

  Poll({{u"C:", 15}, {u"D:", 5}});  // used 85 and 95
  std::vector<DiskThresholdEvent> taken = TakeAll();
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.mDiskName < b.mDiskName; });
  // C: at 85 is over 80 but not over 90, so it gives kind 2 with threshold 80. D: at 95 is over
  // both, yet gives just the critical event, kind 1 with threshold 90. Sorting by name makes the
  // queueing order irrelevant.
  EXPECT_EQ(taken, (std::vector<DiskThresholdEvent>{{TEXT("C:"), 2, 80, 85}, {TEXT("D:"), 1, 90, 95}}));
  // Still signalled although TakeAll has emptied the queue: taking records does not reset the
  // event.
  EXPECT_EQ(WaitForSingleObject(g_hSensorEventAvail, 0), WAIT_OBJECT_0);

  Poll({{u"C:", 14}, {u"D:", 4}});  // still beyond: the flags hold
  EXPECT_TRUE(TakeAll().empty());
  auto entries = monitortest::LogEntriesOf(u"CEventConsumerSink::IndicateToConsumer");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, u"IndicateToConsumer exiting");
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const monitortest::LogEntry& e) {
    return e.level == u"Warning" && e.message == u"IndicateToConsumer Event NOT found ";
  }));
}

TEST_F(ConsumerEndToEndTest, WithoutAnEventProviderTheBatchIsDroppedAndTheFlagsStay) {
  SetSensorEvent(true);
  mDisks->Set({{u"C:", 50}});
  ASSERT_TRUE(mHost->start_permanent_subscriptions().ok());
  mHost->poller().poll_now();
  Poll({{u"C:", 5}});  // used 95: critical, flag set
  EXPECT_EQ(TakeAll().size(), 1u);
  EXPECT_EQ(CriticalFlag(TEXT("C:")), 1);

  SetSensorEvent(false);
  Poll({{u"C:", 50}});  // would re-arm, but nothing is evaluated
  Poll({{u"C:", 4}});
  EXPECT_EQ(CriticalFlag(TEXT("C:")), 1);
  auto entries = monitortest::LogEntriesOf(u"CEventConsumerSink::IndicateToConsumer");
  // One message for each of the two polls made while the event was closed shows that both batches
  // were dropped. The flag alone would not show it, since 50 followed by 96 would clear it and set
  // it again.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.message == u"IndicateToConsumer g_hSensorEventAvail == NULL"; }),
            2);

  SetSensorEvent(true);
  Poll({{u"C:", 3}});  // the flag is still set from before: no second critical event
  EXPECT_TRUE(TakeAll().empty());
  // Used 50 is below 90 - 2 = 88 and re-arms the critical flag, so the following 95 counts as a
  // new crossing.
  Poll({{u"C:", 50}});
  Poll({{u"C:", 5}});
  EXPECT_EQ(TakeAll(), (std::vector<DiskThresholdEvent>{{TEXT("C:"), 1, 90, 95}}));
}

}  // namespace
