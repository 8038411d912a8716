// Thread locales and linguistic string comparison.
//
// The machine has one locale, en-US (0x0409). CompareStringW approximates the platform's
// string sort for Latin text in three levels: base characters (symbols < digits < letters,
// letters without regard to case or accent), then accents, then case (lower before upper).
// Characters outside ASCII and Latin-1 compare by code point, case-sensitively. The weights
// and the comparison are in collation.h.
#include "winnls.h"

#include <cstdint>
#include <string_view>

#include "casefold.h"
#include "platform/src/core/collation.h"

#include "errhandlingapi.h"
#include "stringapiset.h"
#include "winerror.h"

namespace {

constexpr LCID kMachineLocale = 0x0409;
thread_local LCID t_threadLocale = kMachineLocale;

constexpr DWORD kKnownFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | LINGUISTIC_IGNORECASE |
                              NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH | SORT_STRINGSORT;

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
  return platform::collation::Compare(lpString1, n1, lpString2, n2, dwCmpFlags) + CSTR_EQUAL;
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
