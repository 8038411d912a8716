// Reading typed configuration values from an open registry key. Both readers check type and
// size, as the registry itself enforces neither.
#pragma once

#include <windows.h>

#include <string>

namespace logging_detail {

using WideString = std::basic_string<WCHAR>;

enum class Termination { Required, Optional };

// A REG_SZ or REG_EXPAND_SZ value (not expanded), taken up to its first terminator. Data
// without a terminator is refused when one is Required, otherwise taken whole. ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND when absent, or ERROR_INVALID_PARAMETER for another type or refused
// data; `out` is untouched on failure.
LONG ReadRegistryString(HKEY key, LPCWSTR name, Termination termination, WideString& out);

// A REG_DWORD value of exactly four bytes. Same results as ReadRegistryString.
LONG ReadRegistryDword(HKEY key, LPCWSTR name, DWORD& out);

// Upper case in the "C" locale (a-z only), as the platform's _wcsupr_s folds.
WideString ToUpper(WideString text);

// `text` with every backslash removed: a path made usable as a kernel-object name.
WideString WithoutBackslashes(const WideString& text);

}  // namespace logging_detail
