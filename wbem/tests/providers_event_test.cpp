// COM event providers through the provider host: registration read from MOF, creation with
// CoCreateInstance, Initialize with its init sink, ProvideEvents once, AccessCheck per
// subscription (a refusal refuses it), NewQuery/CancelQuery, and indications reaching only the
// subscribers whose condition they satisfy, in order.
#include <gtest/gtest.h>

#include <inprocserver.h>
#include <objbase.h>

#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/providers/provider_host.h"
#include "wbem/repository/creator_sid.h"
#include "wbem/tests/support/com_fakes.h"

namespace wbem::providers {
namespace {

using wbem::testing::RecordingSink;

// {6C7A9F10-2B1D-4E7A-9C31-5A0D2E8F4B61}
constexpr CLSID kProviderClsid = {0x6C7A9F10, 0x2B1D, 0x4E7A, {0x9C, 0x31, 0x5A, 0x0D, 0x2E, 0x8F, 0x4B, 0x61}};

// QX_Alert is the one class listed in EventQueryList, so a query on QX_Other concerns no
// registered provider. The CLSID text must stay equal to kProviderClsid, under which SetUp
// registers the factory.
constexpr char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\QXTest")
class QX_Alert : __ExtrinsicEvent { uint32 Severity; };
class QX_Other : __ExtrinsicEvent { uint32 Severity; };
instance of __Win32Provider as $P { Name = "QXAlertProv"; CLSID = "{6C7A9F10-2B1D-4E7A-9C31-5A0D2E8F4B61}"; };
instance of __EventProviderRegistration { Provider = $P; EventQueryList = {"select * from QX_Alert"}; };
)";
constexpr char16_t kNs[] = u"root\\QXTest";

// What the test provider saw; one per test.
struct ProviderLog {
  std::mutex mutex;
  int created = 0, initialized = 0, provided = 0, access_checks = 0;
  std::vector<std::u16string> checked_queries;
  std::vector<std::vector<uint8_t>> checked_sids;  // empty: none given
  std::vector<ULONG> new_queries, cancelled_queries;
  // Holds the sink from ProvideEvents past that call, so fire can indicate through it later, even
  // once the host is destroyed.
  com_ptr<IWbemObjectSink> sink;
  // What AccessCheck returns. A test sets it before subscribing, because the check runs inside
  // subscribe.
  HRESULT access = WBEM_S_NO_ERROR;
  // Goes to the init sink, while Initialize itself still returns success. A failure set here
  // therefore reaches the host through SetStatus alone.
  LONG init_status = WBEM_S_INITIALIZED;
};
// The factory makes providers without arguments, so they find the running test's log through this
// pointer. It is set before the factory is registered and cleared after COM is shut down.
ProviderLog* gLog = nullptr;

class TestEventProvider final : public ComObject<IWbemProviderInit, IWbemEventProvider, IWbemEventProviderSecurity,
                                                  IWbemEventProviderQuerySink> {
 public:
  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR, LONG, LPWSTR ns, LPWSTR, IWbemServices*, IWbemContext*,
                                       IWbemProviderInitSink* sink) override {
    std::lock_guard lock(gLog->mutex);
    ++gLog->initialized;
    EXPECT_EQ(std::u16string(ns), kNs);
    // Called with the log's mutex held. The mutex is not recursive, so nothing that runs inside
    // SetStatus may lock the log again on this thread.
    sink->SetStatus(gLog->init_status, 0);
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE ProvideEvents(IWbemObjectSink* sink, LONG) override {
    std::lock_guard lock(gLog->mutex);
    ++gLog->provided;
    gLog->sink = sink;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE AccessCheck(WBEM_CWSTR, WBEM_CWSTR query, LONG length, const BYTE* sid) override {
    std::lock_guard lock(gLog->mutex);
    ++gLog->access_checks;
    gLog->checked_queries.push_back(query);
    // A null sid gives an empty vector, since the range is then null to null + 0 whatever the
    // length says. Otherwise all length bytes are copied, because the caller's buffer need not
    // outlive the call.
    gLog->checked_sids.emplace_back(sid, sid + (sid ? length : 0));
    return gLog->access;
  }
  HRESULT STDMETHODCALLTYPE NewQuery(ULONG id, WBEM_WSTR, WBEM_WSTR) override {
    std::lock_guard lock(gLog->mutex);
    gLog->new_queries.push_back(id);
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE CancelQuery(ULONG id) override {
    std::lock_guard lock(gLog->mutex);
    gLog->cancelled_queries.push_back(id);
    return WBEM_S_NO_ERROR;
  }

 private:
  ~TestEventProvider() override = default;
};

// The provider class's factory: counts the objects it makes.
com_ptr<IClassFactory> MakeFactory() {
  // The count has its own scope so that the mutex is free again before the object is created.
  return MakeClassFactory([](REFIID riid, void** ppv) {
    {
      std::lock_guard lock(gLog->mutex);
      ++gLog->created;
    }
    return CreateComInstance<TestEventProvider>(nullptr, riid, ppv);
  });
}

class EventProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the class object is registered, since the factory and the provider
    // dereference gLog without a check.
    gLog = &log;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Lets CoCreateInstance find the factory inside this process, with no registry entry for the
    // CLSID. The cookie is needed to revoke it in TearDown.
    ASSERT_EQ(CoRegisterClassObject(kProviderClsid, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    auto r = Repository::Open(root.path() + "/wbem");
    ASSERT_TRUE(r) << r.error().message;
    repo = *r;
    // The schema goes in before the host is built, so the provider's registration is in the
    // repository by the first subscribe.
    MofLoadResult loaded = CompileMofText(kSchema, "schema.mof", *repo);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
    host = std::make_unique<ProviderHost>(repo, wbem::testing::FakeBridge());
  }
  void TearDown() override {
    // The host goes first, while COM is still up and the log is still reachable. In a test that
    // has already reset it, this does nothing.
    host.reset();
    {
      std::lock_guard lock(log.mutex);
      // The log is a fixture member and outlives TearDown, so its reference must be dropped by
      // hand before CoUninitialize and the LiveCarriers check.
      log.sink = nullptr;
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
    gLog = nullptr;
    EXPECT_EQ(wbem::testing::LiveCarriers(), 0);
  }
  // Indicates through the sink the provider was given, as its worker would.
  HRESULT fire(std::u16string_view cls, uint32_t severity) {
    auto c = repo->get_class(kNs, cls);
    EXPECT_TRUE(c);
    Object o = Object::MakeInstance(*c);
    EXPECT_TRUE(o.put(u"Severity", Value::Unsigned(severity)).ok());
    com_ptr<IWbemClassObject> obj;
    EXPECT_EQ(wbem::testing::FakeBridge().wrap(Share(std::move(o)), obj.put()), S_OK);
    com_ptr<IWbemObjectSink> sink;
    {
      std::lock_guard lock(log.mutex);
      // The sink is copied under the lock and called outside it, so a provider method that locks
      // the log cannot deadlock with the Indicate below.
      sink = log.sink;
    }
    EXPECT_TRUE(sink);
    IWbemClassObject* raw = obj.get();
    return sink ? sink->Indicate(1, &raw) : E_FAIL;
  }
  // Keeps the order of arrival, which the tests compare exactly. Each recorded object must have an
  // unsigned Severity, as the optional values are dereferenced unchecked.
  static std::vector<uint64_t> Severities(RecordingSink& s) {
    std::vector<uint64_t> out;
    for (const auto& o : s.objects()) out.push_back(*o->find_value(u"Severity")->as_unsigned());
    return out;
  }

  ProviderLog log;
  com_ptr<IClassFactory> factory = MakeFactory();
  DWORD cookie = 0;
  qxtesting::ScopedMachineRoot root;
  std::shared_ptr<Repository> repo;
  // Declared before the host, so they are destroyed after it. Subscriptions are given plain
  // pointers to them.
  RecordingSink severe, all;
  std::unique_ptr<ProviderHost> host;
  // Leaves caller_sid unset, which makes the access check fall back to this process's account.
  CallContext call{kNs, 0, nullptr};
};

TEST_F(EventProviderTest, IndicationsReachMatchingTemporarySubscribersInOrder) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM QX_Alert WHERE Severity > 2", &severe, a), WBEM_S_NO_ERROR);
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM QX_Alert", &all, b), WBEM_S_NO_ERROR);
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.created, 1);  // loaded once for both
    EXPECT_EQ(log.initialized, 1);
    EXPECT_EQ(log.provided, 1);
    // Loading happens once, but the check is made for each subscription, so two subscriptions give
    // two checks.
    EXPECT_EQ(log.access_checks, 2);
    EXPECT_EQ(log.checked_queries[0], u"SELECT * FROM QX_Alert WHERE Severity > 2");
    // The provider knows a query by the host's own subscription id, narrowed to ULONG.
    EXPECT_EQ(log.new_queries, (std::vector<ULONG>{ULONG(a), ULONG(b)}));
  }
  for (uint32_t s : {1u, 3u, 5u, 2u, 9u}) EXPECT_EQ(fire(u"QX_Alert", s), WBEM_S_NO_ERROR);
  ASSERT_TRUE(all.wait_for(5));
  ASSERT_TRUE(severe.wait_for(3));
  // The waits show that enough events came. The flush lets a surplus one arrive too, so the exact
  // comparisons would catch it: of 1, 3, 5, 2, 9 the condition Severity > 2 lets through 3, 5, 9.
  host->hub().flush();
  EXPECT_EQ(Severities(severe), (std::vector<uint64_t>{3, 5, 9}));
  EXPECT_EQ(Severities(all), (std::vector<uint64_t>{1, 3, 5, 2, 9}));

  host->unsubscribe(a);
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.cancelled_queries, (std::vector<ULONG>{ULONG(a)}));
  }
  // 7 would satisfy the cancelled condition, so a list of severe events that stays at three shows
  // that the unsubscribe took effect.
  EXPECT_EQ(fire(u"QX_Alert", 7), WBEM_S_NO_ERROR);
  ASSERT_TRUE(all.wait_for(6));
  host->hub().flush();
  EXPECT_EQ(Severities(severe), (std::vector<uint64_t>{3, 5, 9}));
}

TEST_F(EventProviderTest, ARefusedAccessCheckRefusesTheSubscription) {
  log.access = WBEM_E_ACCESS_DENIED;
  uint64_t id = 0;
  EXPECT_EQ(host->subscribe(call, u"SELECT * FROM QX_Alert", &all, id), WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(host->hub().subscriptions().empty());
  std::lock_guard lock(log.mutex);
  // The access check comes before NewQuery, so the provider never hears of a query that it
  // refused.
  EXPECT_TRUE(log.new_queries.empty());
}

// A temporary subscription is judged by its caller's account: the one the call names, else
// this process's own.
TEST_F(EventProviderTest, AccessCheckIsAskedAboutTheCaller) {
  CallContext other = call;
  other.caller_sid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE9, 0x03, 0, 0};  // S-1-22-1-1001
  uint64_t first = 0, second = 0;
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM QX_Alert", &all, first), WBEM_S_NO_ERROR);
  ASSERT_EQ(host->subscribe(other, u"SELECT * FROM QX_Alert", &all, second), WBEM_S_NO_ERROR);
  const std::vector<uint8_t> own = ProcessAccountSid();
  // An empty SID would equal what the log stores for a null one, and the comparison below could
  // then pass with no account given at all.
  ASSERT_FALSE(own.empty());
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.checked_sids, (std::vector<std::vector<uint8_t>>{own, other.caller_sid}));
}

TEST_F(EventProviderTest, AFailedInitialisationRefusesTheSubscription) {
  log.init_status = WBEM_E_FAILED;
  uint64_t id = 0;
  // The status from the init sink becomes the result of subscribe, and ProvideEvents is not called
  // after it.
  EXPECT_EQ(host->subscribe(call, u"SELECT * FROM QX_Alert", &all, id), WBEM_E_FAILED);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.provided, 0);
}

TEST_F(EventProviderTest, OtherEventClassesDoNotLoadTheProvider) {
  uint64_t id = 0;
  EXPECT_EQ(host->subscribe(call, u"SELECT * FROM QX_Other", &all, id), WBEM_S_NO_ERROR);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.created, 0);
}

TEST_F(EventProviderTest, AfterTheHostIsGoneTheProvidersSinkRefusesIndications) {
  uint64_t id = 0;
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM QX_Alert", &all, id), WBEM_S_NO_ERROR);
  host.reset();
  // The log still holds the sink, so the sink outlives the host and must answer with an error
  // instead of reaching for it.
  EXPECT_EQ(fire(u"QX_Alert", 1), WBEM_E_SHUTTING_DOWN);
}

// A subscriber whose deliveries wait until the test lets them through.
class GatedSink final : public RecordingSink {
 public:
  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    // Blocks the delivering thread before the base class records anything, so objects() stays
    // empty until open is called.
    WaitForSingleObject(mGate.get(), INFINITE);
    return RecordingSink::Indicate(count, objects);
  }
  void open() { SetEvent(mGate.get()); }

 private:
  // Manual reset and initially unset: one open lets through the waiting delivery and all later
  // ones.
  unique_handle mGate{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// "Drained and delivered": the provider's drained signal is set and every subscriber of its
// namespace has what it indicated; either one missing keeps the wait going.
TEST_F(EventProviderTest, DeliveredWaitsForTheDrainedSignalAndForEverySubscriber) {
  constexpr char16_t kSignal[] = u"Global\\QXTestProviderDrained";
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  // Created before the subscription loads the provider, so that the name can be found then. Manual
  // reset keeps it set across several waits, and this handle keeps the named event in existence.
  unique_handle drained(CreateEventW(nullptr, TRUE, FALSE, kSignal));  // the provider's own, not yet set
  ASSERT_TRUE(drained);
  host->set_drained_signal(kProviderClsid, kSignal);
  EXPECT_FALSE(host->has_drained_signal(kNs));  // not loaded yet
  GatedSink gated;
  uint64_t id = 0;
  struct Release {  // however the test ends, the subscriber's thread is let through and joined
    GatedSink& sink;
    ProviderHost& host;
    uint64_t& id;
    ~Release() {
      // The gate opens first, since unsubscribe would otherwise wait for a delivery that is stuck
      // behind it. As release is declared last, it runs while the sink and id still exist.
      sink.open();
      host.unsubscribe(id);
    }
  } release{gated, *host, id};
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM QX_Alert", &gated, id), WBEM_S_NO_ERROR);
  EXPECT_TRUE(host->has_drained_signal(kNs));
  EXPECT_FALSE(host->has_drained_signal(u"root\\Other"));

  EXPECT_FALSE(host->wait_delivered_until(kNs, soon()));  // the provider still has records
  EXPECT_EQ(fire(u"QX_Alert", 4), WBEM_S_NO_ERROR);
  ASSERT_TRUE(SetEvent(drained.get()));
  EXPECT_FALSE(host->wait_delivered_until(kNs, soon()));  // the subscriber has not got it
  gated.open();
  // No deadline is needed: the signal is set and the gate is open, so only the pending delivery
  // has to finish.
  EXPECT_TRUE(host->wait_delivered_until(kNs, std::chrono::steady_clock::time_point::max()));
  EXPECT_EQ(Severities(gated), (std::vector<uint64_t>{4}));
}

// A provider without a drained signal (or whose signal does not exist) cannot be waited for.
TEST_F(EventProviderTest, WithoutItsDrainedSignalAProviderCannotBeWaitedFor) {
  host->set_drained_signal(kProviderClsid, u"Global\\QXTestNoSuchEvent");
  uint64_t id = 0;
  // The missing event does not stop the provider from loading or the subscription from being
  // accepted. It shows only in has_drained_signal.
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM QX_Alert", &all, id), WBEM_S_NO_ERROR);
  EXPECT_FALSE(host->has_drained_signal(kNs));
}

}  // namespace
}  // namespace wbem::providers
