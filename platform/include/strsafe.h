// Counted string functions returning HRESULTs. Sizes are in characters including the
// terminator and may not exceed STRSAFE_MAX_CCH. The destination is always terminated.
#pragma once

#include <cstdarg>

#include "winnt.h"
#include "winerror.h"

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_END_OF_FILE ((HRESULT)0x80070026L)

// Truncated output: STRSAFE_E_INSUFFICIENT_BUFFER with what fits, terminated.
// cchDest 0 or above STRSAFE_MAX_CCH: STRSAFE_E_INVALID_PARAMETER.
HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...);
HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList);
HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
HRESULT StringCchCopyNW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc, size_t cchToCopy);
HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
// *pcchLength = characters before the terminator; no terminator within cchMax: invalid parameter.
HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength);

// Byte-counted forms (cbDest in bytes, a multiple of sizeof(WCHAR)).
HRESULT StringCbPrintfW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszFormat, ...);
HRESULT StringCbCopyW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszSrc);
HRESULT StringCbCatW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszSrc);

#define StringCchPrintf StringCchPrintfW
#define StringCchVPrintf StringCchVPrintfW
#define StringCchCopy StringCchCopyW
#define StringCchCopyN StringCchCopyNW
#define StringCchCat StringCchCatW
#define StringCchLength StringCchLengthW
#define StringCbPrintf StringCbPrintfW
#define StringCbCopy StringCbCopyW
#define StringCbCat StringCbCatW
