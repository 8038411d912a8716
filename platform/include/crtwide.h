// The wide C runtime subset on WCHAR (UTF-16 code units) with Microsoft's semantics: C++
// overloads in the global namespace, beside (never instead of) the C library's wchar_t ones.
//
// Invalid-parameter cases (a NULL buffer, a result that does not fit where the function never
// truncates) do what Microsoft's CRT does after its invalid-parameter handler returns: the
// documented error value, an emptied buffer and errno. The process is not terminated.
#pragma once

// The C library's declarations come first: <cwchar> and <cwctype> bring ::wcslen and friends
// into std:: with using-declarations, which must not pick up the WCHAR overloads below.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "winnt.h"

typedef int errno_t;
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#define _TRUNCATE ((size_t)-1)
#define _NLSCMPERROR 0x7fffffff

// Code-unit exact.
size_t wcslen(const WCHAR* s);
size_t wcsnlen(const WCHAR* s, size_t maxCount);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find);
WCHAR* wcsstr(WCHAR* s, const WCHAR* find);
size_t wcsspn(const WCHAR* s, const WCHAR* accept);
size_t wcscspn(const WCHAR* s, const WCHAR* reject);
const WCHAR* wcspbrk(const WCHAR* s, const WCHAR* accept);
WCHAR* wcspbrk(WCHAR* s, const WCHAR* accept);

// Copies that always terminate. Not fitting: dst[0] = 0 and ERANGE, or with count _TRUNCATE
// (wcsncpy_s) what fits and STRUNCATE. NULL arguments: EINVAL.
errno_t wcscpy_s(WCHAR* dst, size_t dstSize, const WCHAR* src);
errno_t wcsncpy_s(WCHAR* dst, size_t dstSize, const WCHAR* src, size_t count);
errno_t wcscat_s(WCHAR* dst, size_t dstSize, const WCHAR* src);
errno_t wcsncat_s(WCHAR* dst, size_t dstSize, const WCHAR* src, size_t count);
template <size_t N>
errno_t wcscpy_s(WCHAR (&dst)[N], const WCHAR* src) {
  return wcscpy_s(dst, N, src);
}
template <size_t N>
errno_t wcsncpy_s(WCHAR (&dst)[N], const WCHAR* src, size_t count) {
  return wcsncpy_s(dst, N, src, count);
}
template <size_t N>
errno_t wcscat_s(WCHAR (&dst)[N], const WCHAR* src) {
  return wcscat_s(dst, N, src);
}
// Allocated with malloc; free with free().
WCHAR* _wcsdup(const WCHAR* s);

// Case rules of the "C" locale: only A-Z and a-z change. Comparisons fold to lower case;
// NULL arguments give _NLSCMPERROR with errno EINVAL.
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count);
errno_t _wcsupr_s(WCHAR* s, size_t size);
errno_t _wcslwr_s(WCHAR* s, size_t size);
template <size_t N>
errno_t _wcsupr_s(WCHAR (&s)[N]) {
  return _wcsupr_s(s, N);
}
template <size_t N>
errno_t _wcslwr_s(WCHAR (&s)[N]) {
  return _wcslwr_s(s, N);
}
WCHAR towupper(WCHAR c);
WCHAR towlower(WCHAR c);
int iswspace(WCHAR c);
int iswdigit(WCHAR c);
int iswxdigit(WCHAR c);
int iswalpha(WCHAR c);
int iswalnum(WCHAR c);
int iswupper(WCHAR c);
int iswlower(WCHAR c);

// Number parsing: leading white space, an optional sign, digits (base 0 detects 0x / 0).
// No digits: 0 with *end = s. Overflow: the type's limit with errno ERANGE; for the unsigned
// forms a minus sign negates modulo the type's range. LONG and ULONG are 32-bit.
ULONGLONG _wcstoui64(const WCHAR* s, WCHAR** end, int base);
LONGLONG _wcstoi64(const WCHAR* s, WCHAR** end, int base);
ULONG wcstoul(const WCHAR* s, WCHAR** end, int base);
LONG wcstol(const WCHAR* s, WCHAR** end, int base);
double wcstod(const WCHAR* s, WCHAR** end);
int _wtoi(const WCHAR* s);
LONG _wtol(const WCHAR* s);
LONGLONG _wtoi64(const WCHAR* s);

// Wide printf family. In a wide format %s / %c take a wide string / character, %S / %C a
// narrow (UTF-8) one; %ls %ws and %hs force the width. %ld %lu %lx read 32 bits; %I64d,
// %lld and friends 64 bits; %Id %Iu %zu pointer-sized; %p prints 16 upper-case hex digits.
// An integer precision is the minimum digit count and disables the 0 flag. %n is refused
// (the call fails with EINVAL). Results count characters without the terminator.
//
// swprintf_s: a result that does not fit empties the buffer and returns -1 (errno ERANGE).
// _snwprintf_s: with count _TRUNCATE, truncates, terminates and returns -1.
// _snwprintf / _vsnwprintf: exactly count characters fit without a terminator (returns
// count); more than count: count characters, no terminator, -1.
// swprintf / vswprintf (ISO form): -1 when it does not fit (the buffer is terminated).
// _scwprintf / _vscwprintf: the length the output needs.
int swprintf_s(WCHAR* buffer, size_t sizeOfBuffer, const WCHAR* format, ...);
int vswprintf_s(WCHAR* buffer, size_t sizeOfBuffer, const WCHAR* format, va_list args);
int _snwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, ...);
int _vsnwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, va_list args);
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int swprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int vswprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int _scwprintf(const WCHAR* format, ...);
int _vscwprintf(const WCHAR* format, va_list args);

template <size_t N>
int swprintf_s(WCHAR (&buffer)[N], const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vswprintf_s(buffer, N, format, args);
  va_end(args);
  return n;
}
template <size_t N>
int _snwprintf_s(WCHAR (&buffer)[N], size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf_s(buffer, N, count, format, args);
  va_end(args);
  return n;
}

// Stream output: the text goes to the stream as UTF-8. Results count the characters of the
// formatted text, or -1 on a write error.
int fwprintf(FILE* stream, const WCHAR* format, ...);
int vfwprintf(FILE* stream, const WCHAR* format, va_list args);
int fputws(const WCHAR* s, FILE* stream);
int wprintf(const WCHAR* format, ...);
