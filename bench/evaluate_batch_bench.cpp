// Events evaluated per second by CEventConsumerSink::EvaluateBatch against the WMI service
// stand-in, for batches of 1, 10 and 100 modification events and a QXVelDiskThresh class of
// 10 and of 10,000 instances. Each event costs one threshold query by key, so the per-event
// cost should hardly depend on the class size.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "machine.h"
#include "monitor/event_consumer_sink.h"
#include "monitor/threshold_lists.h"
#include "testing/machine_root.h"
#include "utf.h"
#include "wbem/events/event_objects.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"
#include "wbem/service/class_object.h"
#include "wbem/service/service.h"

namespace {

const char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\CIMv2")
class Win32_PerfFormattedData_PerfDisk_LogicalDisk { [key] string Name; uint32 PercentFreeSpace; };
#pragma namespace("\\\\.\\root\\QXQ\\default")
class QXVelDiskThresh { [key] string Name; uint32 WarningThreshold; uint32 CriticalThreshold; };
)";

std::u16string DiskName(int64_t i) { return platform::ToUtf16("Disk" + std::to_string(i)); }

// A machine of its own with `instances` threshold instances and the service running.
class BenchMachine {
 public:
  explicit BenchMachine(int64_t instances) {
    auto repo = wbem::Repository::ForMachine();
    if (!repo) return;
    mRepository = *repo;
    if (!mRepository->create_namespace(u"root\\CIMv2") || !mRepository->create_namespace(u"root\\QXQ\\default")) return;
    std::u16string mof = kSchema;
    for (int64_t i = 0; i < instances; ++i) {
      mof += u"instance of QXVelDiskThresh { Name = \"" + DiskName(i) +
             u"\"; WarningThreshold = 80; CriticalThreshold = 90; };\n";
    }
    if (!wbem::CompileMofText(mof, "bench.mof", *mRepository).ok()) return;
    auto started = wbem::ScopedService::Start(mRepository);
    if (started) mService = std::move(*started);
  }
  ~BenchMachine() {
    mService.reset();
    mRepository.reset();
  }
  bool ok() const { return mService != nullptr; }

  // A modification event about disk `name`, 50 percent used (below warning: no flag moves).
  com_ptr<IWbemClassObject> Event(const std::u16string& name) {
    const std::u16string ns = u"root\\CIMv2";
    auto cls = mRepository->get_class(ns, u"Win32_PerfFormattedData_PerfDisk_LogicalDisk");
    if (!cls) return nullptr;
    wbem::Object disk = wbem::Object::MakeInstance(*cls);
    if (!disk.put(u"Name", wbem::Value::String(name)) || !disk.put(u"PercentFreeSpace", wbem::Value::Unsigned(50))) {
      return nullptr;
    }
    auto target = std::make_shared<wbem::Object>(std::move(disk));
    constexpr auto kModification = wbem::events::InstanceChange::Modification;
    auto eventClass = mRepository->get_class(ns, wbem::events::EventClassName(kModification));
    auto event = wbem::events::MakeInstanceEvent(eventClass ? *eventClass : nullptr, kModification, target, target, 0);
    com_ptr<IWbemClassObject> object;
    if (event) wbem::MakeClassObject(*event, object.put());
    return object;
  }

 private:
  qxtesting::ScopedMachineRoot mRoot;  // first: made before the service, removed after it
  std::shared_ptr<wbem::Repository> mRepository;
  std::unique_ptr<wbem::ScopedService> mService;
};

// The machine of the class size being measured; rebuilt when the size changes.
int64_t g_machineInstances = -1;
std::unique_ptr<BenchMachine> g_machine;

BenchMachine* MachineFor(int64_t instances) {
  if (g_machineInstances != instances) {
    g_machine.reset();
    g_machine = std::make_unique<BenchMachine>(instances);
    g_machineInstances = instances;
  }
  return g_machine.get();
}

// range(0): instances of QXVelDiskThresh; range(1): events per batch.
void BM_EvaluateBatch(benchmark::State& state) {
  const int64_t instances = state.range(0);
  const int64_t batchSize = state.range(1);
  BenchMachine* machine = MachineFor(instances);
  if (!machine || !machine->ok()) {
    state.SkipWithError("the service did not start");
    return;
  }
  std::vector<com_ptr<IWbemClassObject>> events;
  std::vector<IWbemClassObject*> raw;
  for (int64_t i = 0; i < batchSize; ++i) {
    // Spread over the class, so a scan would show.
    events.push_back(machine->Event(DiskName((i * 7919) % instances)));
    raw.push_back(events.back().get());
  }
  ResetThreshLists({});
  for (auto _ : state) {
    auto batch = CEventConsumerSink::EvaluateBatch(static_cast<LONG>(raw.size()), raw.data());
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * batchSize);
  state.counters["instances"] = static_cast<double>(instances);
}

BENCHMARK(BM_EvaluateBatch)
    ->ArgNames({"instances", "batch"})
    ->ArgsProduct({{10, 10000}, {1, 10, 100}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_machine.reset();  // stops the service and removes the machine
  benchmark::Shutdown();
  CoUninitialize();
  return 0;
}
