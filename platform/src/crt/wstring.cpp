// Wide string routines on WCHAR with Microsoft's semantics ("C" locale case rules, the _s
// functions' error results, 32-bit LONG/ULONG parsing).
#include "crtwide.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

size_t wcslen(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The limit is tested before the unit is read, so at most maxCount units are touched. A result
// equal to maxCount tells the caller that no terminator was found.
size_t wcsnlen(const WCHAR* s, size_t maxCount) {
  size_t n = 0;
  if (!s) return 0;
  while (n < maxCount && s[n]) ++n;
  return n;
}

// Compares UTF-16 units by value, without regard to locale or surrogate pairs, and returns exactly
// -1, 0 or 1.
int wcscmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count) {
  for (; count > 0; --count, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
  return 0;
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    // Testing for c before testing for the end lets a search for 0 return the terminator's
    // position. wcsrchr keeps the same order.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}
// The cast to a const pointer selects the const overload; without it this function would call
// itself.
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (*s == 0) return found;
  }
}
WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }

// An empty search string matches at the start. Near the end of s, wcsncmp stops at the terminator
// as a mismatch, so it does not read past it.
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find) {
  if (!*find) return s;
  const size_t n = wcslen(find);
  for (; *s; ++s) {
    if (*s == *find && wcsncmp(s, find, n) == 0) return s;
  }
  return nullptr;
}
WCHAR* wcsstr(WCHAR* s, const WCHAR* find) { return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(s), find)); }

// The test for the terminator is needed because wcschr finds a 0 unit in any string; without it
// the count would run past the end of s.
size_t wcsspn(const WCHAR* s, const WCHAR* accept) {
  size_t n = 0;
  while (s[n] && wcschr(accept, s[n])) ++n;
  return n;
}

size_t wcscspn(const WCHAR* s, const WCHAR* reject) {
  size_t n = 0;
  while (s[n] && !wcschr(reject, s[n])) ++n;
  return n;
}

const WCHAR* wcspbrk(const WCHAR* s, const WCHAR* accept) {
  for (; *s; ++s) {
    if (wcschr(accept, *s)) return s;
  }
  return nullptr;
}
WCHAR* wcspbrk(WCHAR* s, const WCHAR* accept) {
  return const_cast<WCHAR*>(wcspbrk(static_cast<const WCHAR*>(s), accept));
}

namespace {

errno_t SetErrno(errno_t code) {
  errno = code;
  return code;
}

// Copies up to `count` units of src (or to its terminator) behind dst[offset]. The shared
// body of the copy and concatenation functions.
errno_t CopyBounded(WCHAR* dst, size_t dstSize, size_t offset, const WCHAR* src, size_t count) {
  // Callers guarantee offset < dstSize, so available is at least 1. With dstSize 6 and offset 4 it
  // is 2: one unit and the terminator fit.
  const size_t available = dstSize - offset;  // includes the terminator's place
  // For _TRUNCATE it is enough to look at as many units as there are places; reaching that number
  // already shows that src does not fit.
  const size_t length = wcsnlen(src, count == _TRUNCATE ? available : count);
  if (length < available) {
    std::memmove(dst + offset, src, length * sizeof(WCHAR));
    dst[offset + length] = 0;
    return 0;
  }
  // In the example above, a two-unit source is cut to one unit, the terminator goes to dst[5], and
  // STRUNCATE is returned without touching errno.
  if (count == _TRUNCATE) {
    std::memmove(dst + offset, src, (available - 1) * sizeof(WCHAR));
    dst[dstSize - 1] = 0;
    return STRUNCATE;
  }
  // Without _TRUNCATE nothing is shortened. The whole destination becomes empty, including text
  // that a concatenation found there.
  dst[0] = 0;
  return SetErrno(ERANGE);
}

}  // namespace

errno_t wcsncpy_s(WCHAR* dst, size_t dstSize, const WCHAR* src, size_t count) {
  if (count == 0 && !dst && dstSize == 0) return 0;
  if (!dst || dstSize == 0) return SetErrno(EINVAL);
  // A count of 0 empties dst and succeeds even when src is null, so it is handled before the check
  // of src.
  if (count == 0) {
    dst[0] = 0;
    return 0;
  }
  if (!src) {
    dst[0] = 0;
    return SetErrno(EINVAL);
  }
  return CopyBounded(dst, dstSize, 0, src, count);
}

// SIZE_MAX - 1 stands for no limit while staying different from _TRUNCATE, so a source that is too
// long is an error and is not cut.
errno_t wcscpy_s(WCHAR* dst, size_t dstSize, const WCHAR* src) { return wcsncpy_s(dst, dstSize, src, SIZE_MAX - 1); }

errno_t wcsncat_s(WCHAR* dst, size_t dstSize, const WCHAR* src, size_t count) {
  if (count == 0 && !dst && dstSize == 0) return 0;
  if (!dst || dstSize == 0) return SetErrno(EINVAL);
  if (!src && count != 0) {
    dst[0] = 0;
    return SetErrno(EINVAL);
  }
  const size_t existing = wcsnlen(dst, dstSize);
  if (existing == dstSize) {  // dst is not terminated within its size
    dst[0] = 0;
    return SetErrno(EINVAL);
  }
  // Appending nothing leaves dst as it is, but only after dst has been checked for a terminator.
  if (count == 0) return 0;
  return CopyBounded(dst, dstSize, existing, src, count);
}

errno_t wcscat_s(WCHAR* dst, size_t dstSize, const WCHAR* src) { return wcsncat_s(dst, dstSize, src, SIZE_MAX - 1); }

// The copy comes from malloc, so the caller releases it with free. A null s and a failed
// allocation both give null.
WCHAR* _wcsdup(const WCHAR* s) {
  if (!s) return nullptr;
  const size_t n = wcslen(s) + 1;
  auto* copy = static_cast<WCHAR*>(std::malloc(n * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, s, n * sizeof(WCHAR));
  return copy;
}

WCHAR towupper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 0x20) : c; }
WCHAR towlower(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 0x20) : c; }
// The range from tab to carriage return also covers line feed, vertical tab and form feed.
int iswspace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
int iswdigit(WCHAR c) { return c >= u'0' && c <= u'9'; }
int iswxdigit(WCHAR c) { return iswdigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
int iswupper(WCHAR c) { return c >= u'A' && c <= u'Z'; }
int iswlower(WCHAR c) { return c >= u'a' && c <= u'z'; }
int iswalpha(WCHAR c) { return iswupper(c) || iswlower(c); }
int iswalnum(WCHAR c) { return iswalpha(c) || iswdigit(c); }

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) {
  if (count == 0) return 0;
  if (!a || !b) {
    errno = EINVAL;
    return _NLSCMPERROR;
  }
  for (; count > 0; --count, ++a, ++b) {
    // Folding to lower case decides how letters sort against the characters between Z and a: A
    // compared with _ is 97 - 95, so A comes after it.
    const int ca = towlower(*a);
    const int cb = towlower(*b);
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

// The terminator ends the comparison long before the count does. Null arguments get the error
// result of _wcsnicmp.
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, SIZE_MAX); }

namespace {

// The mapping is a template argument, so one body serves both directions. A string without a
// terminator inside size is emptied and refused before any unit is mapped.
template <WCHAR (*Map)(WCHAR)>
errno_t MapCase(WCHAR* s, size_t size) {
  if (!s || size == 0) return SetErrno(EINVAL);
  const size_t length = wcsnlen(s, size);
  if (length == size) {
    s[0] = 0;
    return SetErrno(EINVAL);
  }
  for (size_t i = 0; i < length; ++i) s[i] = Map(s[i]);
  return 0;
}

int DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  // 99 is larger than every allowed base, so a unit that is no digit ends the digit loop through
  // the same comparison as a digit too big for the base.
  return 99;
}

// Sign and magnitude are kept apart, so one parser serves signed and unsigned results of both
// widths. Range checks are left to ToUnsigned and ToSigned.
struct ParsedInteger {
  unsigned long long magnitude = 0;
  bool negative = false;
  bool overflow = false;  // beyond 64 bits
  bool any = false;
};

// Leading white space, optional sign, optional 0x (bases 0 and 16), digits. *end is s when
// nothing was parsed.
ParsedInteger ParseInteger(const WCHAR* s, WCHAR** end, int base) {
  ParsedInteger r;
  if (end) *end = const_cast<WCHAR*>(s);
  if (!s || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return r;
  }
  const WCHAR* p = s;
  while (iswspace(*p)) ++p;
  if (*p == u'+' || *p == u'-') r.negative = *p++ == u'-';
  // The prefix is skipped only when a hex digit follows. For 0xg just the 0 is parsed, and *end
  // points at the x.
  if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == u'0' ? 8 : 10;
  }
  for (; DigitValue(*p) < base; ++p) {
    const unsigned digit = static_cast<unsigned>(DigitValue(*p));
    // Tests for overflow before multiplying. In base 10, 1844674407370955161 followed by 5 is
    // exactly the 64-bit maximum and passes, while a following 6 is flagged. The loop goes on
    // after an overflow so that *end still lands behind the last digit.
    if (r.magnitude > (UINT64_MAX - digit) / static_cast<unsigned>(base)) r.overflow = true;
    r.magnitude = r.magnitude * static_cast<unsigned>(base) + digit;
    r.any = true;
  }
  // A lone sign or blank text yields a fresh zero without the sign, and *end keeps the start of
  // the string.
  if (!r.any) return ParsedInteger{};
  if (end) *end = const_cast<WCHAR*>(p);
  return r;
}

// Unsigned forms: out of range gives the maximum; a minus sign negates modulo 2^bits.
unsigned long long ToUnsigned(const ParsedInteger& r, unsigned long long max) {
  // The range is checked on the magnitude before the sign is applied. With a 32-bit maximum, -1
  // therefore gives 4294967295 without an error, while 4294967296 gives the same value with
  // ERANGE.
  if (r.overflow || r.magnitude > max) {
    errno = ERANGE;
    return max;
  }
  return r.negative ? (0ull - r.magnitude) & max : r.magnitude;
}

long long ToSigned(const ParsedInteger& r, long long min, long long max) {
  if (r.negative) {
    // The negative range reaches one further than the positive one. The addition is done unsigned
    // because max may be the largest long long. For 32 bits, a magnitude of 2147483648 is still
    // accepted.
    if (r.overflow || r.magnitude > static_cast<unsigned long long>(max) + 1) {
      errno = ERANGE;
      return min;
    }
    return static_cast<long long>(0ull - r.magnitude);
  }
  if (r.overflow || r.magnitude > static_cast<unsigned long long>(max)) {
    errno = ERANGE;
    return max;
  }
  return static_cast<long long>(r.magnitude);
}

}  // namespace

errno_t _wcsupr_s(WCHAR* s, size_t size) { return MapCase<towupper>(s, size); }
errno_t _wcslwr_s(WCHAR* s, size_t size) { return MapCase<towlower>(s, size); }

ULONGLONG _wcstoui64(const WCHAR* s, WCHAR** end, int base) {
  return ToUnsigned(ParseInteger(s, end, base), UINT64_MAX);
}
LONGLONG _wcstoi64(const WCHAR* s, WCHAR** end, int base) {
  return ToSigned(ParseInteger(s, end, base), INT64_MIN, INT64_MAX);
}
// The limit is UINT32_MAX whatever the width of the native long is, since ULONG has 32 bits here.
ULONG wcstoul(const WCHAR* s, WCHAR** end, int base) {
  return static_cast<ULONG>(ToUnsigned(ParseInteger(s, end, base), UINT32_MAX));
}
LONG wcstol(const WCHAR* s, WCHAR** end, int base) {
  return static_cast<LONG>(ToSigned(ParseInteger(s, end, base), INT32_MIN, INT32_MAX));
}
// Without an end pointer, text that holds no number cannot be told from 0. Values out of range
// give the nearest limit: 2147483648 becomes 2147483647.
int _wtoi(const WCHAR* s) { return wcstol(s, nullptr, 10); }
LONG _wtol(const WCHAR* s) { return wcstol(s, nullptr, 10); }
LONGLONG _wtoi64(const WCHAR* s) { return _wcstoi64(s, nullptr, 10); }

double wcstod(const WCHAR* s, WCHAR** end) {
  if (end) *end = const_cast<WCHAR*>(s);
  if (!s) {
    errno = EINVAL;
    return 0;
  }
  // Numbers are ASCII: take the ASCII prefix and let the C library parse it in the "C" locale.
  std::string ascii;
  size_t n = 0;
  while (s[n] && s[n] < 0x80) ascii.push_back(static_cast<char>(s[n++]));
  // Created once on first use and kept for the life of the process. It makes the decimal separator
  // a dot whatever locale the program has set.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* stop = nullptr;
  const double v = strtod_l(ascii.c_str(), &stop, cLocale);
  // Each copied character stands for exactly one unit of s, so the offset in the ASCII copy is
  // also the offset in s. When nothing was parsed, it is 0.
  if (end) *end = const_cast<WCHAR*>(s + (stop - ascii.c_str()));
  return v;
}
