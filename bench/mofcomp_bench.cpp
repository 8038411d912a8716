// The MOF compiler over a generated schema of N classes in N files: whole compile into an
// empty repository, reported per class so growth with N shows as a rising per_class figure.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "mof_schema.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"

namespace {

void CompileSchema(benchmark::State& state) {
  const int classes = static_cast<int>(state.range(0));
  qxtesting::ScopedMachineRoot root;
  const std::string top = qxbench::WriteSchema(std::filesystem::path(root.path()) / "schema", classes);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto repo = wbem::Repository::Open(root.path() + "/repo" + std::to_string(round++)).value();
    state.ResumeTiming();
    const wbem::MofLoadResult result = wbem::CompileMofFile(top, *repo);
    if (!result.ok() || result.classes != size_t(classes)) {
      state.SkipWithError(result.ok() ? "not every class was stored" : result.errors.front().text().c_str());
      break;
    }
  }
  state.counters["per_class"] =
      benchmark::Counter(double(classes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(CompileSchema)->Arg(150)->Arg(500)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
