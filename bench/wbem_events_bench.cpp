// Events delivered per second from an event provider to temporary subscribers: the provider
// indicates through the sink the service gave it, the service matches each event against every
// subscription's condition and hands it to each matching subscriber's sink on that subscriber's
// delivery thread. range(0): subscribers; range(1): 1 when every subscriber's condition holds.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <holders.h>
#include <inprocserver.h>
#include <objbase.h>

#include "machine.h"
#include "testing/machine_root.h"
#include "testing/owned_com_object.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/providers/service_bridge.h"
#include "wbem/service/class_object.h"
#include "wbem/service/service.h"

namespace {

// {5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}
constexpr CLSID kClsid = {0x5A1B2C3D, 0x4E5F, 0x4061, {0x82, 0x73, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9}};

// A raw string, so C++ leaves the backslashes alone and only the MOF escaping applies. The CLSID
// text must stay equal to kClsid, because it is what ties the registered provider to the class
// object registered in BenchMachine.
const char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\QXBench")
class QX_Alert : __ExtrinsicEvent { uint32 Severity; string Text; };
instance of __Win32Provider as $P { Name = "QXBenchProv"; CLSID = "{5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}"; };
instance of __EventProviderRegistration { Provider = $P; EventQueryList = {"select * from QX_Alert"}; };
)";

// The event provider: keeps the sink the service gives it.
class BenchProvider final : public qxtesting::OwnedComObject<IWbemProviderInit, IWbemEventProvider> {
 public:
  // There is nothing to prepare, so it reports itself initialised before the call returns.
  STDMETHODIMP Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices*, IWbemContext*, IWbemProviderInitSink* s) override {
    return s->SetStatus(WBEM_S_INITIALIZED, 0);
  }
  // Keeps the sink beyond this call, so that the benchmark thread can indicate through it later.
  STDMETHODIMP ProvideEvents(IWbemObjectSink* sink, LONG) override {
    mSink = sink;
    return WBEM_S_NO_ERROR;
  }
  com_ptr<IWbemObjectSink> mSink;
};

// A subscriber's sink that counts what it gets.
class CountingSink final : public qxtesting::OwnedComObject<IWbemObjectSink> {
 public:
  // Called on the delivery thread while the benchmark thread may be waiting, so the count changes
  // under the mutex and the waiter is woken. It adds n because one call can carry several events.
  STDMETHODIMP Indicate(LONG n, IWbemClassObject**) override {
    std::lock_guard lock(mMutex);
    mCount += n;
    mArrived.notify_all();
    return WBEM_S_NO_ERROR;
  }
  STDMETHODIMP SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
  // Waits for a total since the sink was made, not for n further events: the caller passes 1,000
  // after the first round and 2,000 after the second. It returns at once if the total is already
  // reached, and has no time limit, so a lost event would block it.
  void wait_for(int64_t n) {
    std::unique_lock lock(mMutex);
    mArrived.wait(lock, [&] { return mCount >= n; });
  }
  int64_t count() {
    std::lock_guard lock(mMutex);
    return mCount;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mArrived;
  int64_t mCount = 0;
};

class BenchMachine {
 public:
  // The class object is registered before the schema names its CLSID and before the provider host
  // exists, so the provider can be created as soon as it is asked for. Each early return leaves
  // mHost null, which ok() reports.
  BenchMachine() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoRegisterClassObject(kClsid, mFactory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &mCookie);
    auto started = wbem::ScopedService::Start();
    if (!started) return;
    mService = std::move(*started);
    if (!wbem::CompileMofText(kSchema, "bench.mof", mService->service().repository()).ok()) return;
    mHost = wbem::providers::InstallProviderHost(mService->service());
  }
  ~BenchMachine() {
    // Takes things down in the reverse order of use: first the sink that came from the service,
    // then the service's dispatch while the host still exists, then the host, the service and the
    // class object. COM is uninitialised last.
    mProvider.mSink = nullptr;
    if (mService) mService->service().set_dispatch(nullptr);
    mHost.reset();
    mService.reset();
    CoRevokeClassObject(mCookie);
    CoUninitialize();
  }
  bool ok() const { return mHost != nullptr; }
  wbem::providers::ProviderHost& host() { return *mHost; }
  IWbemObjectSink* provider_sink() { return mProvider.mSink.get(); }
  // Gives an empty pointer when a property cannot be set.
  com_ptr<IWbemClassObject> alert(uint32_t severity) {
    auto cls = mService->service().repository().get_class(u"root\\QXBench", u"QX_Alert");
    wbem::Object o = wbem::Object::MakeInstance(*cls);
    com_ptr<IWbemClassObject> out;
    if (!o.put(u"Severity", wbem::Value::Unsigned(severity)) ||
        !o.put(u"Text", wbem::Value::String(u"Disk C: is above its critical threshold")))
      return out;
    wbem::MakeClassObject(std::move(o), out.put());
    return out;
  }

 private:
  qxtesting::ScopedMachineRoot mRoot;  // first: made before the service, removed after it
  BenchProvider mProvider;
  // The factory answers each request with an interface of the one mProvider and makes no new
  // object. That is how provider_sink() finds the sink the service handed over. The lambda holds
  // the address of mProvider, which is therefore declared first.
  com_ptr<IClassFactory> mFactory =
      MakeClassFactory([p = &mProvider](REFIID riid, void** ppv) { return p->QueryInterface(riid, ppv); });
  DWORD mCookie = 0;
  std::unique_ptr<wbem::ScopedService> mService;
  std::shared_ptr<wbem::providers::ProviderHost> mHost;
};

void BM_ProviderToSubscribers(benchmark::State& state) {
  const int64_t subscribers = state.range(0);
  const bool matching = state.range(1) != 0;
  BenchMachine machine;
  if (!machine.ok()) {
    state.SkipWithError("the service did not start");
    return;
  }
  // Held by pointer because the service is given the address of each sink, and a growing vector
  // moves its elements.
  std::vector<std::unique_ptr<CountingSink>> sinks;
  std::vector<uint64_t> ids;
  wbem::CallContext call{u"root\\QXBench", 0, nullptr};
  for (int64_t i = 0; i < subscribers; ++i) {
    sinks.push_back(std::make_unique<CountingSink>());
    uint64_t id = 0;
    // The event sent below has severity 6, so >= 3 holds for it and > 9 does not.
    const char16_t* query = matching ? u"SELECT * FROM QX_Alert WHERE Severity >= 3" : u"SELECT * FROM QX_Alert WHERE Severity > 9";
    if (FAILED(machine.host().subscribe(call, query, sinks.back().get(), id))) {
      state.SkipWithError("subscribe failed");
      return;
    }
    ids.push_back(id);
  }
  IWbemObjectSink* sink = machine.provider_sink();
  if (!sink) {
    state.SkipWithError("the provider was not given a sink");
    return;
  }
  com_ptr<IWbemClassObject> event = machine.alert(6);
  IWbemClassObject* raw = event.get();
  // Sending a batch before waiting keeps events queued and spreads the cost of the wait, so the
  // figure is throughput and not the latency of one event.
  constexpr int64_t kPerIteration = 1000;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kPerIteration; ++i) sink->Indicate(1, &raw);
    sent += kPerIteration;
    // When the conditions hold, a round ends once every sink has counted all events sent so far.
    // When they do not, no sink counts anything, and flushing the hub marks the end of the round
    // instead.
    if (matching)
      for (auto& s : sinks) s->wait_for(sent);
    else
      machine.host().hub().flush();
  }
  state.SetItemsProcessed(sent);
  // Items are events sent, while this counts arrivals: 1,000 events to 4 matching subscribers are
  // 1,000 items and 4,000 deliveries. Without a match it is 0.
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(matching ? sent * subscribers : 0), benchmark::Counter::kIsRate);
  // The subscriptions must end here because sinks is destroyed before machine, and the service
  // would be left with pointers to sinks that are gone.
  for (uint64_t id : ids) machine.host().unsubscribe(id);
}
BENCHMARK(BM_ProviderToSubscribers)->Args({1, 1})->Args({4, 1})->Args({4, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
