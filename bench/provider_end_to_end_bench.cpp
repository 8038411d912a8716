// From a disk reading to its indication at a temporary subscriber, through the WMI service
// stand-in and the loaded module: poll, modification event, consumer provider, threshold
// evaluation with its WMI query, queue, worker, alert composer with its WMI queries, Indicate,
// delivery. Each iteration is one reading that crosses a threshold (alternating between the
// critical and the warning band so every reading raises one indication).
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "module/tests/support/end_to_end_machine.h"
#include "testing/machine_root.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_ReadingToIndication(benchmark::State& state) {
  qxtesting::ScopedMachineRoot root;
  moduletest::CEndToEndMachine machine;
  if (!machine.Error().empty()) {
    state.SkipWithError(machine.Error().c_str());
    return;
  }
  // 95 raises a critical alert; 70 re-arms both flags; 85 raises a warning; 70 again.
  const unsigned cycle[] = {95, 70, 85, 70};
  std::vector<double> micros;
  size_t step = 0;
  for (auto _ : state) {
    unsigned used = cycle[step++ % 4];
    if (used == 70) {  // the re-arming reading raises nothing; not timed
      state.PauseTiming();
      machine.Reading(used);
      used = cycle[step++ % 4];
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    machine.Reading(used);
    if (!machine.NextIndication()) {
      state.SkipWithError("no indication");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}
BENCHMARK(BM_ReadingToIndication)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
