// RegEnumValueW over every value of one key, as `reg query` lists a key, for 1,000, 10,000 and
// 100,000 values. Each step continues from the one before, so the time per value should stay
// about the same as the key grows.
#include <string>

#include <benchmark/benchmark.h>
#include <windows.h>

#include "testing/machine_root.h"

namespace {

void Fill(HKEY key, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    const std::u16string name = u"Value" + std::u16string(digits.begin(), digits.end());
    const DWORD data = static_cast<DWORD>(i);
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  }
}

int64_t ListValues(HKEY key) {
  int64_t listed = 0;
  char16_t name[64];
  BYTE data[16];
  for (DWORD i = 0;; ++i) {
    DWORD chars = 64, size = sizeof data, type = 0;
    if (RegEnumValueW(key, i, name, &chars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    ++listed;
  }
  return listed;
}

void BM_RegEnumValues(benchmark::State& state) {
  qxtesting::ScopedMachineRoot root;
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Many", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  Fill(key, state.range(0));
  int64_t listed = 0;
  for (auto _ : state) listed = ListValues(key);
  RegCloseKey(key);
  if (listed != state.range(0)) state.SkipWithError("not every value was listed");
  // Per value: the figure to compare across sizes.
  state.SetItemsProcessed(state.iterations() * listed);
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(state.iterations() * listed), benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_RegEnumValues)->ArgName("values")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
