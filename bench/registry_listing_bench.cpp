// `reg query HKLM\Software\D /s` as the reg command walks it (open, enumerate values and read
// each, enumerate subkeys, recurse) over 10,000 keys, once with small values only and once with
// a 30 MB REG_SZ and a 2 MB REG_BINARY beside them in D. Apart from reading those two values
// once each, the two should cost the same: no look-up reads a row it does not return.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <windows.h>

#include "testing/machine_root.h"

namespace {

constexpr int kFanOut = 100;  // 100 keys of 100 subkeys each: 10,100 keys

HKEY Create(HKEY parent, const std::u16string& name) {
  HKEY key = nullptr;
  RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

void SetDword(HKEY key, const char16_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void AddLargeValues(HKEY key) {
  const std::u16string text(15 * 1024 * 1024 - 1, u'x');  // 30 MB with its terminator
  RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 DWORD((text.size() + 1) * sizeof(char16_t)));
  const std::vector<BYTE> bytes(2 * 1024 * 1024, 0x5A);
  RegSetValueExW(key, u"Bytes", 0, REG_BINARY, bytes.data(), DWORD(bytes.size()));
}

std::u16string Numbered(char16_t prefix, int i) {
  return std::u16string{prefix, char16_t(u'0' + i / 10), char16_t(u'0' + i % 10)};
}

void Fill(bool largeValues) {
  HKEY top = Create(HKEY_LOCAL_MACHINE, u"Software\\D");
  SetDword(top, u"Index", 0);
  if (largeValues) AddLargeValues(top);
  for (int i = 0; i < kFanOut; ++i) {
    HKEY middle = Create(top, Numbered(u'K', i));
    SetDword(middle, u"Index", DWORD(i));
    for (int j = 0; j < kFanOut; ++j) {
      HKEY leaf = Create(middle, Numbered(u'L', j));
      SetDword(leaf, u"Index", DWORD(j));
      RegCloseKey(leaf);
    }
    RegCloseKey(middle);
  }
  RegCloseKey(top);
}

// Every value's data read and every subkey visited; returns the number of values read.
int64_t QueryTree(HKEY parent, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  int64_t values = 0;
  char16_t buffer[256];
  for (DWORD i = 0;; ++i) {
    DWORD chars = 256;
    if (RegEnumValueW(key, i, buffer, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    BYTE data[64];
    DWORD size = sizeof data, type = 0;
    if (RegQueryValueExW(key, buffer, nullptr, &type, data, &size) == ERROR_SUCCESS) ++values;
  }
  std::vector<std::u16string> subkeys;
  for (DWORD i = 0;; ++i) {
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, buffer, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(buffer, chars);
  }
  for (const std::u16string& subkey : subkeys) values += QueryTree(key, subkey.c_str());
  RegCloseKey(key);
  return values;
}

void BM_RegQueryTree(benchmark::State& state) {
  qxtesting::ScopedMachineRoot root;
  Fill(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(QueryTree(HKEY_LOCAL_MACHINE, u"Software\\D"));
  state.SetLabel(state.range(0) ? "with a 30 MB and a 2 MB value" : "small values only");
}
BENCHMARK(BM_RegQueryTree)->ArgName("large")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
