// Thread locales and linguistic string comparison.
//
// The machine has one locale, en-US (0x0409). CompareStringW approximates the platform's
// string sort for Latin text in three levels: base characters (symbols < digits < letters,
// letters without regard to case or accent), then accents, then case (lower before upper).
// Characters outside ASCII and Latin-1 compare by code point, case-sensitively.
#include "winnls.h"

#include <cstdint>
#include <string_view>

#include "casefold.h"

#include "errhandlingapi.h"
#include "stringapiset.h"
#include "winerror.h"

namespace {

constexpr LCID kMachineLocale = 0x0409;
thread_local LCID t_threadLocale = kMachineLocale;

struct Weights {
  uint32_t primary;
  uint16_t secondary;  // accent
  uint8_t tertiary;    // 1 for upper case
  bool symbol;         // ignorable under NORM_IGNORESYMBOLS
};

// Base letters of U+00C0..U+00FF ('*' = symbol, 't' = thorn, which sorts after z).
constexpr char kLatin1Base[] = "aaaaaaaceeeeiiiidnooooo*ouuuuyts"
                               "aaaaaaaceeeeiiiidnooooo*ouuuuyty";

Weights WeightsOf(WCHAR c) {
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

constexpr DWORD kKnownFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | LINGUISTIC_IGNORECASE |
                              NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH | SORT_STRINGSORT;

int Sign(long long v) { return (v > 0) - (v < 0); }

// Compares at one level; returns <0, 0 or >0.
template <class Key>
int CompareLevel(LPCWSTR a, int na, LPCWSTR b, int nb, bool skipSymbols, Key key) {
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

}  // namespace

extern "C" LCID WINAPI GetThreadLocale() { return t_threadLocale; }

extern "C" BOOL WINAPI SetThreadLocale(LCID locale) {
  if (locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT) locale = kMachineLocale;
  const WORD language = LANGIDFROMLCID(locale);
  if (PRIMARYLANGID(language) == LANG_NEUTRAL || (locale >> 20) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_threadLocale = locale;
  return TRUE;
}

extern "C" LCID WINAPI GetUserDefaultLCID() { return kMachineLocale; }
extern "C" LCID WINAPI GetSystemDefaultLCID() { return kMachineLocale; }

extern "C" int WINAPI CompareStringW(LCID /*locale*/, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1,
                                     LPCWSTR lpString2, int cchCount2) {
  if (!lpString1 || !lpString2 || cchCount1 < -1 || cchCount2 < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwCmpFlags & ~kKnownFlags) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  auto length = [](LPCWSTR s, int n) {
    if (n >= 0) return n;
    int k = 0;
    while (s[k]) ++k;
    return k;
  };
  const int n1 = length(lpString1, cchCount1);
  const int n2 = length(lpString2, cchCount2);
  const bool skipSymbols = (dwCmpFlags & NORM_IGNORESYMBOLS) != 0;
  int r = CompareLevel(lpString1, n1, lpString2, n2, skipSymbols, [](const Weights& w) { return w.primary; });
  if (r == 0 && !(dwCmpFlags & NORM_IGNORENONSPACE))
    r = CompareLevel(lpString1, n1, lpString2, n2, skipSymbols, [](const Weights& w) { return w.secondary; });
  if (r == 0 && !(dwCmpFlags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)))
    r = CompareLevel(lpString1, n1, lpString2, n2, skipSymbols, [](const Weights& w) { return w.tertiary; });
  return r < 0 ? CSTR_LESS_THAN : r > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}

extern "C" int WINAPI CompareStringOrdinal(LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2, int cchCount2,
                                           BOOL bIgnoreCase) {
  if (!lpString1 || !lpString2 || cchCount1 < -1 || cchCount2 < -1 || (bIgnoreCase != TRUE && bIgnoreCase != FALSE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string_view a = cchCount1 < 0 ? std::u16string_view(lpString1) : std::u16string_view(lpString1, cchCount1);
  const std::u16string_view b = cchCount2 < 0 ? std::u16string_view(lpString2) : std::u16string_view(lpString2, cchCount2);
  const int r = bIgnoreCase ? platform::CompareNoCase(a, b) : a.compare(b);
  return r < 0 ? CSTR_LESS_THAN : r > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL;
}
