// The machine locale's string sort: each character's weights at three levels (base
// character, accent, case) and the comparison CompareStringW makes with them. Compare is the
// one CompareStringW uses; CompareByLevels states the rule level by level and stays as the
// reference the tests hold Compare to.
#pragma once

#include <cstdint>
#include <string>

#include "winnls.h"

namespace platform::collation {

struct Weights {
  uint32_t primary;
  uint16_t secondary;  // accent
  uint8_t tertiary;    // 1 for upper case
  bool symbol;         // ignorable under NORM_IGNORESYMBOLS
};

// Base letters of U+00C0..U+00FF ('*' = symbol, 't' = thorn, which sorts after z).
inline constexpr char kLatin1Base[] = "aaaaaaaceeeeiiiidnooooo*ouuuuyts"
                                      "aaaaaaaceeeeiiiidnooooo*ouuuuyty";

inline Weights WeightsOf(WCHAR c) {
  if (c >= u'a' && c <= u'z') return {0x3000u + (c - u'a'), 0, 0, false};
  if (c >= u'A' && c <= u'Z') return {0x3000u + (c - u'A'), 0, 1, false};
  if (c >= u'0' && c <= u'9') return {0x2000u + (c - u'0'), 0, 0, false};
  if (c < 0xC0) return {0x1000u + c, 0, 0, true};
  if (c <= 0xFF) {
    const char base = kLatin1Base[c - 0xC0];
    if (base == '*') return {0x1000u + c, 0, 0, true};
    const uint32_t primary = base == 't' ? 0x3000u + 26 : 0x3000u + static_cast<uint32_t>(base - 'a');
    const bool upper = c < 0xE0 && c != 0xDF;
    const uint16_t accent = static_cast<uint16_t>(c | 0x20);  // same accent in both cases
    return {primary, accent, static_cast<uint8_t>(upper ? 1 : 0), false};
  }
  return {0x10000u + c, 0, 0, false};
}

inline int Sign(long long v) { return (v > 0) - (v < 0); }

// Compares at one level; returns <0, 0 or >0.
template <class Key>
inline int CompareLevel(LPCWSTR a, int na, LPCWSTR b, int nb, bool skipSymbols, Key key) {
  int i = 0, j = 0;
  for (;;) {
    while (i < na && skipSymbols && WeightsOf(a[i]).symbol) ++i;
    while (j < nb && skipSymbols && WeightsOf(b[j]).symbol) ++j;
    if (i == na || j == nb) return (i < na) - (j < nb);
    const int d = Sign(static_cast<long long>(key(WeightsOf(a[i]))) - static_cast<long long>(key(WeightsOf(b[j]))));
    if (d != 0) return d;
    ++i;
    ++j;
  }
}

// Sign (-1, 0, 1) of the comparison, one full pass per level that the flags leave in.
inline int CompareByLevels(const WCHAR* a, int na, const WCHAR* b, int nb, DWORD flags) {
  const bool skipSymbols = (flags & NORM_IGNORESYMBOLS) != 0;
  int r = CompareLevel(a, na, b, nb, skipSymbols, [](const Weights& w) { return w.primary; });
  if (r == 0 && !(flags & NORM_IGNORENONSPACE))
    r = CompareLevel(a, na, b, nb, skipSymbols, [](const Weights& w) { return w.secondary; });
  if (r == 0 && !(flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)))
    r = CompareLevel(a, na, b, nb, skipSymbols, [](const Weights& w) { return w.tertiary; });
  return r;
}

// The same answer in one pass: every level pairs the same characters (symbols are skipped
// alike at each), so the first base difference decides, then the lengths, then the first
// accent difference, then the first case difference. Identical strings are equal at every
// level, which is the common question (a class name checked against the one expected).
inline int Compare(const WCHAR* a, int na, const WCHAR* b, int nb, DWORD flags) {
  if (na == nb && std::char_traits<WCHAR>::compare(a, b, static_cast<size_t>(na)) == 0) return 0;
  const bool skipSymbols = (flags & NORM_IGNORESYMBOLS) != 0;
  int secondary = 0, tertiary = 0;
  for (int i = 0, j = 0;; ++i, ++j) {
    if (skipSymbols) {
      while (i < na && WeightsOf(a[i]).symbol) ++i;
      while (j < nb && WeightsOf(b[j]).symbol) ++j;
    }
    if (i == na || j == nb) {
      const int length = (i < na) - (j < nb);
      if (length != 0) return length;
      break;
    }
    const Weights x = WeightsOf(a[i]), y = WeightsOf(b[j]);
    if (x.primary != y.primary) return x.primary < y.primary ? -1 : 1;
    if (secondary == 0 && x.secondary != y.secondary) secondary = x.secondary < y.secondary ? -1 : 1;
    if (tertiary == 0 && x.tertiary != y.tertiary) tertiary = x.tertiary < y.tertiary ? -1 : 1;
  }
  if (!(flags & NORM_IGNORENONSPACE) && secondary != 0) return secondary;
  return flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE) ? 0 : tertiary;
}

}  // namespace platform::collation
