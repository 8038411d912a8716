// Counted string functions: the destination is always terminated; truncation is reported
// as STRSAFE_E_INSUFFICIENT_BUFFER with what fits kept.
#include "strsafe.h"

#include <cstring>

#include "crtwide.h"
#include "wformat.h"

namespace {

// Zero is refused because there would be no room for the terminator, and cch - 1 in CopyAt would
// wrap round.
bool ValidCch(size_t cch) { return cch != 0 && cch <= STRSAFE_MAX_CCH; }

// Empties the destination on failure, but only when the pointer and count allow that one write.
HRESULT Invalid(LPWSTR dst, size_t cch) {
  if (dst && ValidCch(cch)) dst[0] = 0;
  return STRSAFE_E_INVALID_PARAMETER;
}

// Appends src (up to maxCopy units) at dst[offset]; dst has cch units in all.
HRESULT CopyAt(LPWSTR dst, size_t cch, size_t offset, LPCWSTR src, size_t maxCopy) {
  size_t i = 0;
  // Stops one unit short of cch to leave room for the terminator. With cch 4, offset 2 and "xyz",
  // only x is copied, the terminator lands at index 3 and the result is truncation.
  for (; offset + i < cch - 1 && i < maxCopy && src[i]; ++i) dst[offset + i] = src[i];
  dst[offset + i] = 0;
  // The limit is tested before src[i], so a source without a terminator is not read past maxCopy.
  return (i < maxCopy && src[i]) ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

}  // namespace

HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList) {
  if (!pszDest || !ValidCch(cchDest) || !pszFormat) return Invalid(pszDest, cchDest);
  va_list copy;
  // Where va_list is an array type, the parameter has decayed to a pointer and its address has the
  // wrong type; a local copy gives the right one.
  va_copy(copy, argList);
  const ptrdiff_t n = platform::crt::FormatWide(pszDest, cchDest - 1, pszFormat, &copy);
  va_end(copy);
  if (n < 0) return Invalid(pszDest, cchDest);
  // A count equal to cchDest is already too long: with cchDest 4, three units fit and four do not.
  if (static_cast<size_t>(n) >= cchDest) {
    pszDest[cchDest - 1] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  pszDest[n] = 0;
  return S_OK;
}

HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const HRESULT hr = StringCchVPrintfW(pszDest, cchDest, pszFormat, args);
  va_end(args);
  return hr;
}

HRESULT StringCchCopyNW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc, size_t cchToCopy) {
  if (!pszDest || !ValidCch(cchDest) || !pszSrc || cchToCopy > STRSAFE_MAX_CCH) return Invalid(pszDest, cchDest);
  return CopyAt(pszDest, cchDest, 0, pszSrc, cchToCopy);
}

HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  return StringCchCopyNW(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}

HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  // Unlike the copy functions, bad arguments here leave the destination's text untouched.
  if (!pszDest || !ValidCch(cchDest) || !pszSrc) return STRSAFE_E_INVALID_PARAMETER;
  const size_t existing = wcsnlen(pszDest, cchDest);
  if (existing == cchDest) return STRSAFE_E_INVALID_PARAMETER;  // not terminated: leave it alone
  return CopyAt(pszDest, cchDest, existing, pszSrc, STRSAFE_MAX_CCH);
}

HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength) {
  HRESULT hr = STRSAFE_E_INVALID_PARAMETER;
  size_t length = 0;
  if (psz && cchMax <= STRSAFE_MAX_CCH) {
    length = wcsnlen(psz, cchMax);
    // wcsnlen returns cchMax when it finds no terminator, so that result means failure, as does a
    // cchMax of 0.
    if (length < cchMax) hr = S_OK;
    else length = 0;
  }
  if (pcchLength) *pcchLength = length;
  return hr;
}

HRESULT StringCbPrintfW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // An odd byte count rounds down: 7 bytes hold 3 units, and 1 byte gives 0, which is rejected.
  const HRESULT hr = StringCchVPrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
  va_end(args);
  return hr;
}

HRESULT StringCbCopyW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszSrc) {
  return StringCchCopyW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

HRESULT StringCbCatW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszSrc) {
  return StringCchCatW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
