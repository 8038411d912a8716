// Wide printf-style formatting into a string of any length (the platform's wide semantics:
// %s takes a wide string).
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

namespace logging_detail {

// The formatted text. A format the runtime refuses yields the format text itself, so the
// entry is still written and the mistake can be seen in the log.
std::basic_string<WCHAR> FormatWideV(LPCWSTR format, va_list args);
std::basic_string<WCHAR> FormatWide(LPCWSTR format, ...);

}  // namespace logging_detail
