// End to end through a running service and a real provider module that the service loads
// through HKCR\CLSID: a permanent subscription (filter, logical consumer, binding) receives the
// modification events of a polled provider class, in order and in batches, through the
// module's consumer provider; and the module's event provider's indications reach a
// temporary subscriber of ExecNotificationQuery, filtered by its condition.
#include <gtest/gtest.h>

#include <cstdlib>

#include <windows.h>
#include <holders.h>
#include <objbase.h>
#include <utf.h>

#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/providers/service_bridge.h"
#include "wbem/service/class_object.h"
#include "wbem/tests/support/com_fakes.h"

namespace wbem::providers {
namespace {

using wbem::testing::RecordingSink;

// Runs the service, the provider host and the test module in one process and pushes changes
// through them. SetUp registers the module's three COM classes, starts the service, installs the
// host and compiles kSchema, whose instances tie those classes to provider names and a filter to
// its consumer. QX_Disk is served by the Disks object here, QX_ModuleDisk by the module. A test
// changes disks or fires an alert through the module's exported functions, calls poll_now() where
// a polled class is involved, and waits or flushes before it reads what was delivered.
constexpr char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\QXTest")
[dynamic, provider("QXDiskProv")] class QX_Disk { [key] string Name; uint32 PercentFreeSpace; };
class QX_Alert : __ExtrinsicEvent { uint32 Severity; };
class QX_TestConsumer : __EventConsumer { [key] string Name; };
[dynamic, provider("QXTestInstProv")] class QX_ModuleDisk { [key] string Name; uint32 PercentFreeSpace; };

instance of __Win32Provider as $IP { Name = "QXTestInstProv"; CLSID = "{7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F03}"; };
instance of __InstanceProviderRegistration { Provider = $IP; SupportsEnumeration = TRUE; };

instance of __Win32Provider as $EP { Name = "QXTestEventProv"; CLSID = "{7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F01}"; };
instance of __EventProviderRegistration { Provider = $EP; EventQueryList = {"select * from QX_Alert"}; };
instance of __Win32Provider as $CP { Name = "QXTestConsProv"; CLSID = "{7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F02}"; };
instance of __EventConsumerProviderRegistration { Provider = $CP; ConsumerClassNames = {"QX_TestConsumer"}; };

instance of __EventFilter as $F
{
  Name = "QXTestFilter";
  QueryLanguage = "WQL";
  Query = "SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA 'QX_Disk' "
          "AND TargetInstance.Name = 'C:'";
  EventNamespace = "root\\QXTest";
};
instance of QX_TestConsumer as $C { Name = "QXTestConsumer"; };
instance of __FilterToConsumerBinding { Filter = $F; Consumer = $C; };
)";
constexpr char16_t kNs[] = u"root\\QXTest";

std::u16string ModulePath() {
  // QX_BUILD_DIR has to be set: a std::string cannot be built from the null that getenv returns
  // otherwise.
  return platform::ToUtf16(std::string(std::getenv("QX_BUILD_DIR")) + "/wbem/testmodules/QXTestProviders.dll");
}

void RegisterServer(const char16_t* clsid) {
  std::u16string key = std::u16string(u"CLSID\\") + clsid + u"\\InprocServer32";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  std::u16string path = ModulePath();
  // The unnamed value of InprocServer32 is the path COM loads. Sizes are in bytes and include the
  // terminator, so the threading model below takes (4 + 1) * 2 = 10.
  EXPECT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  const std::u16string both = u"Both";
  EXPECT_EQ(RegSetValueExW(k, u"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(both.c_str()),
                           static_cast<DWORD>((both.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

class Disks : public InstanceProvider {
 public:
  explicit Disks(ClassPtr cls) : mClass(std::move(cls)) {}
  // Builds the objects under the lock but hands them out after releasing it, so that the callback
  // may take its time or call set() without blocking on mMutex. A false from the callback ends the
  // enumeration early, and the result is still success.
  HRESULT enumerate(const CallContext&, const ClassDef&, const std::function<bool(ObjectPtr)>& each) override {
    std::vector<ObjectPtr> all;
    {
      std::lock_guard lock(mMutex);
      for (const auto& [name, free] : mDisks) {
        Object o = Object::MakeInstance(mClass);
        EXPECT_TRUE(o.put(u"Name", Value::String(name)).ok());
        EXPECT_TRUE(o.put(u"PercentFreeSpace", Value::Unsigned(free)).ok());
        all.push_back(Share(std::move(o)));
      }
    }
    for (auto& o : all)
      if (!each(o)) break;
    return WBEM_S_NO_ERROR;
  }
  void set(std::vector<std::pair<std::u16string, uint32_t>> disks) {
    std::lock_guard lock(mMutex);
    mDisks = std::move(disks);
  }

 private:
  ClassPtr mClass;
  std::mutex mMutex;
  std::vector<std::pair<std::u16string, uint32_t>> mDisks;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    RegisterServer(u"{7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F01}");
    RegisterServer(u"{7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F02}");
    RegisterServer(u"{7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F03}");
    auto started = ScopedService::Start();
    ASSERT_TRUE(started) << started.error().message;
    service = std::move(*started);
    host = InstallProviderHost(service->service());
    MofLoadResult loaded = CompileMofText(kSchema, "e2e.mof", service->service().repository());
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
    // The class exists only once the schema is compiled, and Disks needs its definition to make
    // instances.
    auto cls = service->service().repository().get_class(kNs, u"QX_Disk");
    ASSERT_TRUE(cls);
    disks = std::make_shared<Disks>(*cls);
    // kSchema has no __Win32Provider instance for QXDiskProv; this object, registered straight
    // with the host, takes that place.
    host->register_instance_provider(kNs, u"QX_Disk", disks);
    // Same path as the registered servers, so this is the module instance COM uses, and its
    // exported functions share state with the providers the service runs.
    module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr);
  }
  // Runs even when SetUp failed part way, hence the null checks. The dispatch is cleared while the
  // host is still held, then host and service are dropped, and only then are unused libraries
  // freed, which needs COM still initialized.
  void TearDown() override {
    if (module) {
      if (auto reset = entry<HRESULT (*)()>("QXTestReset")) reset();
      FreeLibrary(module);
    }
    if (service) service->service().set_dispatch(nullptr);
    host.reset();
    service.reset();
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  template <class F>
  F entry(const char* name) {
    // Goes through void* because the two function pointer types are unrelated. Nothing compares F
    // with the real signature, so it must match the export exactly; a missing export gives null.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
  std::vector<LONG> consumed(LONG* batches) {
    auto get = entry<LONG (*)(LONG*, LONG, LONG*)>("QXTestConsumed");
    std::vector<LONG> values(64);
    LONG n = get(values.data(), 64, batches);
    // The returned count is clamped to the buffer: resizing to 70, say, would append zeros that
    // were never consumed.
    values.resize(std::min<LONG>(n, 64));
    return values;
  }

  qxtesting::ScopedMachineRoot root;
  RecordingSink recorded{[](IWbemClassObject* o) { return ObjectOf(o); }};  // outlives the host
  std::unique_ptr<ScopedService> service;
  std::shared_ptr<ProviderHost> host;
  std::shared_ptr<Disks> disks;
  HMODULE module = nullptr;
};

TEST_F(EndToEnd, APermanentConsumerGetsTheModificationsOfAPolledClassInOrder) {
  disks->set({{u"C:", 80}, {u"D:", 50}});
  ASSERT_TRUE(host->start_permanent_subscriptions().ok());
  EXPECT_TRUE(host->problems().empty()) << host->problems().front();
  ASSERT_EQ(host->hub().subscriptions().size(), 1u);

  host->poller().poll_now();  // baseline
  for (uint32_t free : {70u, 60u, 5u}) {
    // D: moves too, from 50 to 80, 70 and 15, so every poll also yields an event that the filter's
    // Name condition has to reject.
    disks->set({{u"C:", free}, {u"D:", free + 10}});  // D: is not the filter's
    host->poller().poll_now();
  }
  host->hub().flush();
  LONG batches = 0;
  EXPECT_EQ(consumed(&batches), (std::vector<LONG>{70, 60, 5}));
  // How the three events are grouped depends on when delivery runs, so anything from one batch to
  // three passes.
  EXPECT_GE(batches, 1);
  EXPECT_LE(batches, 3);
}

TEST_F(EndToEnd, AnEventProvidersIndicationsReachATemporarySubscriber) {
  com_ptr<IWbemServices> services;
  ASSERT_EQ(service->service().connect(kNs, services.put()), S_OK);
  unique_bstr wql(SysAllocString(u"WQL"));
  unique_bstr query(SysAllocString(u"SELECT * FROM QX_Alert WHERE Severity >= 3"));
  com_ptr<IEnumWbemClassObject> events;
  ASSERT_EQ(services->ExecNotificationQuery(wql.get(), query.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                            nullptr, events.put()),
            WBEM_S_NO_ERROR);
  auto fire = entry<HRESULT (*)(LONG)>("QXTestFire");
  ASSERT_NE(fire, nullptr);
  // The subscription has to exist before anything is fired. Of 1, 3, 2, 5 the condition Severity
  // >= 3 lets 3 and 5 through, in firing order.
  for (LONG severity : {1, 3, 2, 5}) EXPECT_EQ(fire(severity), WBEM_S_NO_ERROR);

  std::vector<LONG> got;
  while (got.size() < 2) {
    IWbemClassObject* objects[1] = {};
    ULONG returned = 0;
    HRESULT hr = events->Next(30000, 1, objects, &returned);  // Next waits until `count` arrived
    ASSERT_TRUE(hr == WBEM_S_NO_ERROR || hr == WBEM_S_FALSE || hr == WBEM_S_TIMEDOUT) << std::hex << hr;
    // Without this check a lost event would keep the loop going round on timeouts.
    ASSERT_FALSE(hr == WBEM_S_TIMEDOUT && returned == 0) << "no indication arrived";
    for (ULONG i = 0; i < returned; ++i) {
      unique_variant v;
      EXPECT_EQ(objects[i]->Get(u"Severity", 0, v.get(), nullptr, nullptr), S_OK);
      // The uint32 property is expected as VT_I4; -1 stands for any other type and cannot equal an
      // expected value.
      got.push_back(v->vt == VT_I4 ? v->lVal : -1);
      objects[i]->Release();
    }
  }
  EXPECT_EQ(got, (std::vector<LONG>{3, 5}));
}

TEST_F(EndToEnd, AnAsynchronousSubscriptionEndsWithCancelAsyncCall) {
  com_ptr<IWbemServices> services;
  ASSERT_EQ(service->service().connect(kNs, services.put()), S_OK);
  unique_bstr wql(SysAllocString(u"WQL"));
  unique_bstr query(SysAllocString(u"SELECT * FROM QX_Alert"));
  ASSERT_EQ(services->ExecNotificationQueryAsync(wql.get(), query.get(), 0, nullptr, &recorded), WBEM_S_NO_ERROR);
  auto fire = entry<HRESULT (*)(LONG)>("QXTestFire");
  ASSERT_EQ(fire(4), WBEM_S_NO_ERROR);
  // Waiting for alert 4 before cancelling keeps the cancellation from overtaking its delivery.
  ASSERT_TRUE(recorded.wait_for(1));
  EXPECT_EQ(services->CancelAsyncCall(&recorded), WBEM_S_NO_ERROR);
  EXPECT_EQ(recorded.statuses(), (std::vector<HRESULT>{WBEM_E_CALL_CANCELLED}));
  EXPECT_EQ(fire(5), WBEM_S_NO_ERROR);  // nobody listens any more
  // Flushing first means that a delivery of 5, had one been queued, would already show in the
  // count.
  host->hub().flush();
  ASSERT_EQ(recorded.objects().size(), 1u);
  EXPECT_EQ(*recorded.objects()[0]->find_value(u"Severity")->as_unsigned(), 4u);
  // Every reference taken on the sink must have been given back by now: it is a fixture member, so
  // its lifetime does not follow its count.
  EXPECT_EQ(recorded.refs(), 0u);
}

TEST_F(EndToEnd, AModulesInstanceProviderServesQueriesAndIsPolledForModifications) {
  auto setDisk = entry<HRESULT (*)(LPCWSTR, LONG)>("QXTestSetDisk");
  ASSERT_NE(setDisk, nullptr);
  setDisk(u"C:", 80);
  setDisk(u"D:", 40);
  com_ptr<IWbemServices> services;
  ASSERT_EQ(service->service().connect(kNs, services.put()), S_OK);
  unique_bstr wql(SysAllocString(u"WQL"));
  unique_bstr query(SysAllocString(u"SELECT * FROM QX_ModuleDisk WHERE PercentFreeSpace < 50"));
  com_ptr<IEnumWbemClassObject> rows;
  ASSERT_EQ(services->ExecQuery(wql.get(), query.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                                rows.put()),
            WBEM_S_NO_ERROR);
  IWbemClassObject* objects[4] = {};
  ULONG returned = 0;
  // Four objects are asked for and only D: at 40 meets the condition, so the enumeration ends
  // short with WBEM_S_FALSE; C: at 80 is filtered out.
  EXPECT_EQ(rows->Next(30000, 4, objects, &returned), WBEM_S_FALSE);
  ASSERT_EQ(returned, 1u);
  unique_variant name;
  EXPECT_EQ(objects[0]->Get(u"Name", 0, name.get(), nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name->bstrVal), u"D:");
  objects[0]->Release();

  RecordingSink& sink = recorded;
  uint64_t id = 0;
  CallContext call{kNs, 0, nullptr};
  ASSERT_EQ(host->subscribe(call,
                            u"SELECT * FROM __InstanceModificationEvent WITHIN 2 WHERE TargetInstance ISA 'QX_ModuleDisk'",
                            &sink, id),
            WBEM_S_NO_ERROR);
  // This poll takes C: 80 and D: 40 as the baseline, so only the change to 30 makes an event.
  host->poller().poll_now();
  setDisk(u"D:", 30);
  host->poller().poll_now();
  ASSERT_TRUE(sink.wait_for(1));
  auto events = sink.objects();
  ASSERT_EQ(events.size(), 1u);
  auto target = *events[0]->find_value(u"TargetInstance")->as_object();
  EXPECT_EQ(*target->find_value(u"Name")->as_string(), u"D:");
  EXPECT_EQ(*target->find_value(u"PercentFreeSpace")->as_unsigned(), 30u);
  host->unsubscribe(id);
}

}  // namespace
}  // namespace wbem::providers
