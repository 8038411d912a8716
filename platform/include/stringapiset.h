// Code page conversion between UTF-16 and multibyte text (UTF-8; CP_ACP is UTF-8 here).
#pragma once

#include "winnt.h"
#include "winnls.h"

extern "C" {
// srcLen -1: the source is terminated and the terminator is converted too. dstLen 0: returns
// the size needed. 0 on failure with the last error: ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_FLAGS, ERROR_INVALID_PARAMETER, or ERROR_NO_UNICODE_TRANSLATION when
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS is given and the input is malformed (without
// the flag, malformed input becomes U+FFFD).
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);

// Code-unit order, independent of the locale. bIgnoreCase compares the units' uppercase
// mappings (the machine's case rule, casefold.h). Lengths -1 mean terminated. CSTR_LESS_THAN,
// CSTR_EQUAL or CSTR_GREATER_THAN; 0 with ERROR_INVALID_PARAMETER for a NULL string, a length
// below -1 or bIgnoreCase other than TRUE or FALSE.
int WINAPI CompareStringOrdinal(LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2, int cchCount2,
                                BOOL bIgnoreCase);
}
