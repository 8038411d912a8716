// EqualsNoCase and CompareNoCase on names of typical length, ASCII and Cyrillic, against an
// ASCII-only fold as the floor: the two-level table should cost little more than a branch.
// CompareStringW (the linguistic sort VarBstrCmp uses) on the same names: equal, equal but
// for case, and differing in the last letter's case, with memcmp as the floor.
#include <benchmark/benchmark.h>
#include <casefold.h>
#include <windows.h>

#include <cstring>

#include <string>

namespace {

// Each A and B pair spells the same name with equal length and differs only in case, so a caseless
// comparison has to walk the whole text before it can answer true. The ASCII pair has 44 units and
// first differs at index 1 (i against I).
const std::u16string kAsciiA = u"Win32_PerfFormattedData_PerfDisk_LogicalDisk";
const std::u16string kAsciiB = u"WIN32_PERFFORMATTEDDATA_PERFDISK_LOGICALDISK";
// 21 units, in which each Cyrillic letter lies 0x20 above its capital in kCyrillicB, such as
// U+0434 and U+0414.
const std::u16string kCyrillicA = u"\u0434\u0438\u0441\u043a_\u0441\u0438\u0441\u0442\u0435\u043c\u043d\u044b\u0439_\u0434\u0430\u043d\u043d\u044b\u0435";
const std::u16string kCyrillicB = u"\u0414\u0418\u0421\u041a_\u0421\u0418\u0421\u0422\u0415\u041c\u041d\u042b\u0419_\u0414\u0410\u041d\u041d\u042b\u0415";

bool EqualsAsciiOnly(std::u16string_view a, std::u16string_view b) {
  // Maps a (97) to A (65) and passes units outside a to z through unchanged, so Cyrillic letters
  // that differ in case stay unequal here.
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  // Equal lengths are what make b[i] a valid index in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

void BM_EqualsNoCase(benchmark::State& state, const std::u16string* a, const std::u16string* b) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::EqualsNoCase(*a, *b));
  // Items are UTF-16 units rather than calls: 44 per iteration for the ASCII names and 21 for the
  // Cyrillic ones, which makes rates comparable across lengths.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a->size()));
}
void BM_CompareNoCase(benchmark::State& state, const std::u16string* a, const std::u16string* b) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::CompareNoCase(*a, *b));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a->size()));
}
// EqualsNoCase before it compared the whole text first: unit by unit from the start.
bool EqualsUnitByUnit(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && platform::FoldCase(a[i]) != platform::FoldCase(b[i])) return false;
  return true;
}
void BM_EqualsUnitByUnit(benchmark::State& state, const std::u16string* a, const std::u16string* b) {
  for (auto _ : state) benchmark::DoNotOptimize(EqualsUnitByUnit(*a, *b));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a->size()));
}
void BM_FoldCaseText(benchmark::State& state, const std::u16string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::FoldCase(*text));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text->size()));
}
void BM_EqualsAsciiOnlyFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EqualsAsciiOnly(kAsciiA, kAsciiB));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kAsciiA.size()));
}

// A separate buffer with the same text, so the equal cases compare two different addresses and
// have to read the contents.
const std::u16string kAsciiACopy = kAsciiA;
// Matches kAsciiA for 43 units and differs only at index 43, K against k.
const std::u16string kAsciiC = u"Win32_PerfFormattedData_PerfDisk_LogicalDisK";

void BM_CompareStringW(benchmark::State& state, const std::u16string* a, const std::u16string* b, DWORD flags) {
  // The lengths are passed explicitly, so the call need not search for a terminator.
  for (auto _ : state)
    benchmark::DoNotOptimize(CompareStringW(LOCALE_USER_DEFAULT, flags, a->data(), static_cast<int>(a->size()),
                                            b->data(), static_cast<int>(b->size())));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a->size()));
}
void BM_MemcmpFloor(benchmark::State& state) {
  // memcmp counts bytes, hence 44 units times 2, or 88 bytes.
  for (auto _ : state)
    benchmark::DoNotOptimize(std::memcmp(kAsciiA.data(), kAsciiACopy.data(), kAsciiA.size() * sizeof(char16_t)));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kAsciiA.size()));
}

BENCHMARK_CAPTURE(BM_CompareStringW, Equal, &kAsciiA, &kAsciiACopy, DWORD(0));
BENCHMARK_CAPTURE(BM_CompareStringW, CaseOnly, &kAsciiA, &kAsciiB, DWORD(0));
// The same pair as CaseOnly, so the gap between the two rows comes from the flag alone.
BENCHMARK_CAPTURE(BM_CompareStringW, CaseOnlyIgnoringCase, &kAsciiA, &kAsciiB, DWORD(NORM_IGNORECASE));
BENCHMARK_CAPTURE(BM_CompareStringW, LastLetterCase, &kAsciiA, &kAsciiC, DWORD(0));
BENCHMARK(BM_MemcmpFloor);
BENCHMARK_CAPTURE(BM_EqualsNoCase, Ascii, &kAsciiA, &kAsciiB);
BENCHMARK_CAPTURE(BM_EqualsNoCase, AsciiSameCase, &kAsciiA, &kAsciiACopy);
BENCHMARK_CAPTURE(BM_EqualsNoCase, Cyrillic, &kCyrillicA, &kCyrillicB);
// Takes the same pairs as BM_EqualsNoCase, so the rows can be compared one to one.
BENCHMARK_CAPTURE(BM_EqualsUnitByUnit, Ascii, &kAsciiA, &kAsciiB);
BENCHMARK_CAPTURE(BM_EqualsUnitByUnit, AsciiSameCase, &kAsciiA, &kAsciiACopy);
BENCHMARK_CAPTURE(BM_EqualsUnitByUnit, Cyrillic, &kCyrillicA, &kCyrillicB);
BENCHMARK_CAPTURE(BM_CompareNoCase, Ascii, &kAsciiA, &kAsciiB);
BENCHMARK(BM_EqualsAsciiOnlyFloor);
BENCHMARK_CAPTURE(BM_FoldCaseText, Ascii, &kAsciiA);
BENCHMARK_CAPTURE(BM_FoldCaseText, Cyrillic, &kCyrillicA);

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
