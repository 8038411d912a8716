// ToUtf8 and ToUtf16 on the texts a reading converts (a query, a device path, a log line) and
// on one with a non-ASCII name, beside the character-by-character conversion they replaced.
#include <benchmark/benchmark.h>
#include <utf.h>

#include <string>

#include "platform/src/crt/utf_decode.h"

namespace {

// These strings stay at namespace scope because the benchmarks registered below hold their
// addresses and read them when they run.
const std::u16string kQuery = u"SELECT * FROM Win32_LogicalDisk WHERE DeviceID = \"disk0042\"";
const std::u16string kPath = u"/var/lib/wmihost/root/machine/volumes/disk0042/free";
const std::u16string kLogLine =
    u"2026-12-26 16:40:00.123 [provider] disk0042: free space 5 % crossed the 10 % threshold (low)";
// The Cyrillic letters take one UTF-16 unit but two UTF-8 bytes, so the two forms differ in
// length: 12 letters and 8 ASCII characters make 20 units here and 32 bytes in kNonAscii8.
const std::u16string kNonAscii = u"\u0434\u0438\u0441\u043a 42 \u0441\u0432\u043e\u0431\u043e\u0434\u043d\u043e 5 %";

void BM_ToUtf8(benchmark::State& state, const std::u16string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::ToUtf8(*text));
  // An item is one code unit of the input, so the rate here counts UTF-16 units, while in the
  // ToUtf16 pair it counts UTF-8 bytes. Compare each function with its Reference twin, not one
  // direction with the other.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}
void BM_ToUtf8Reference(benchmark::State& state, const std::u16string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::utf_detail::ReferenceUtf16To8(*text, false));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}
void BM_ToUtf16(benchmark::State& state, const std::string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::ToUtf16(*text));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}
void BM_ToUtf16Reference(benchmark::State& state, const std::string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::utf_detail::ReferenceUtf8To16(*text, false));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}

// These must stay below the wide strings: objects in one source file are initialised in order of
// definition, and ToUtf8 reads the wide text during that start-up.
const std::string kQuery8 = platform::ToUtf8(kQuery);
const std::string kPath8 = platform::ToUtf8(kPath);
const std::string kLogLine8 = platform::ToUtf8(kLogLine);
const std::string kNonAscii8 = platform::ToUtf8(kNonAscii);

// The last line has no semicolon because the place of use supplies it.
#define UTF_BENCH(name, wide, narrow)                                     \
  BENCHMARK_CAPTURE(BM_ToUtf8, name, &wide);                              \
  BENCHMARK_CAPTURE(BM_ToUtf8Reference, name, &wide);                     \
  BENCHMARK_CAPTURE(BM_ToUtf16, name, &narrow);                           \
  BENCHMARK_CAPTURE(BM_ToUtf16Reference, name, &narrow)

UTF_BENCH(query, kQuery, kQuery8);
UTF_BENCH(path, kPath, kPath8);
UTF_BENCH(log_line, kLogLine, kLogLine8);
UTF_BENCH(non_ascii, kNonAscii, kNonAscii8);

}  // namespace

BENCHMARK_MAIN();
