// The indication provider's worker with a trivial composer and a sink that only counts:
// what the provider itself costs per indication (queue, spawn, properties, Indicate, log
// entry filtered at the default level), and how long a record waits between its append and
// its Indicate.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "monitor/pending_indication_queue.h"
#include "provider/indication_provider.h"
#include "provider/tests/support/provider_fakes.h"
#include "testing/machine_root.h"

namespace {

using Clock = std::chrono::steady_clock;

HRESULT FillMinimal(IWbemClassObject* indication, LPCWSTR, LPCWSTR) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(TEXT("Disk %s is over its threshold"));
  const HRESULT hr = indication->Put(TEXT("Description"), 0, &v, 0);
  VariantClear(&v);
  return hr;
}

// Counts indications and notes when each arrived.
class CTimingSink : public wmitest::CountedFake<IWbemObjectSink> {
 public:
  CTimingSink() {}
  STDMETHODIMP Indicate(LONG lObjectCount, IWbemClassObject**) override {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> hold(mLock);
    for (LONG i = 0; i < lObjectCount; ++i) mArrivals.push_back(now);
    mChanged.notify_all();
    return WBEM_S_NO_ERROR;
  }
  STDMETHODIMP SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mLock);
    mChanged.wait(hold, [&] { return mArrivals.size() >= count; });
  }
  std::vector<Clock::time_point> Take() {
    std::lock_guard<std::mutex> hold(mLock);
    return std::exchange(mArrivals, {});
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<Clock::time_point> mArrivals;
};

struct ProviderRig {
  ProviderRig() {
    indicationClass = providertest::CBagObject::MakeClass();
    ON_CALL(services, GetObject(::testing::_, ::testing::_, ::testing::_, ::testing::_, ::testing::_))
        .WillByDefault([this](const BSTR, LONG, IWbemContext*, IWbemClassObject** out, IWbemCallResult**) {
          *out = indicationClass.get();
          (*out)->AddRef();
          return HRESULT(WBEM_S_NO_ERROR);
        });
    CQXDiskTIndProv::CreateInstanceForTesting(FillMinimal, kWorkerStopTimeoutMs, IID_IWbemProviderInit,
                                              provider.put_void());
    provider->Initialize(nullptr, 0, nullptr, nullptr, &services, nullptr, &initSink);
    provider.query<IWbemEventProvider>()->ProvideEvents(&sink, 0);
  }
  ~ProviderRig() { provider = nullptr; }

  qxtesting::ScopedMachineRoot root;
  wmitest::ScopedComInit com;
  providertest::CTestModule module;
  ::testing::NiceMock<wmitest::MockWbemServices> services;
  providertest::CFakeInitSink initSink;
  CTimingSink sink;
  com_ptr<providertest::CBagObject> indicationClass;
  com_ptr<IWbemProviderInit> provider;
};

DiskThresholdEvent Record(ULONG observed) {
  DiskThresholdEvent event;
  event.mDiskName = TEXT("C:");
  event.mKind = DISK_THRESHOLD_CRITICAL;
  event.mThreshold = 90;
  event.mObserved = observed;
  return event;
}

// Batches of `range(0)` records, each appended at once; items/s is indications per second.
void BM_QueueToSink(benchmark::State& state) {
  ProviderRig rig;
  const size_t batchSize = static_cast<size_t>(state.range(0));
  std::vector<DiskThresholdEvent> batch(batchSize, Record(93));
  for (auto _ : state) {
    PendingIndicationQueue::AppendBatch(batch);
    rig.sink.WaitFor(batchSize);
    rig.sink.Take();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batchSize));
}
BENCHMARK(BM_QueueToSink)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// One record at a time: the time from AppendBatch to its Indicate, with p50 and p99.
void BM_AppendToIndicateLatency(benchmark::State& state) {
  ProviderRig rig;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    PendingIndicationQueue::AppendBatch({Record(93)});
    rig.sink.WaitFor(1);
    const auto arrived = rig.sink.Take().front();
    micros.push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_AppendToIndicateLatency)->UseRealTime();

}  // namespace
