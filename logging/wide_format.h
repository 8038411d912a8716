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

// The same into `text`, reusing its storage: one pass when the text fits the room `text`
// already has, so a buffer kept from line to line formats each line once. False, with
// `text` unspecified, for a format the runtime refuses.
bool AssignFormattedV(std::basic_string<WCHAR>& text, LPCWSTR format, va_list args);
bool AssignFormatted(std::basic_string<WCHAR>& text, LPCWSTR format, ...);

}  // namespace logging_detail
