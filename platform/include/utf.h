// UTF-8 <-> UTF-16 conversion for platform code (Linux paths, environment, stream output).
// Malformed input (a lone surrogate, an invalid or overlong UTF-8 sequence) becomes U+FFFD;
// the *Strict forms report it instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "winnt.h"

namespace platform {

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);
std::optional<std::string> ToUtf8Strict(std::u16string_view text);
std::optional<std::u16string> ToUtf16Strict(std::string_view text);

// A NULL pointer gives an empty string.
inline std::string ToUtf8(const WCHAR* text) { return text ? ToUtf8(std::u16string_view(text)) : std::string(); }
inline std::u16string ToUtf16(const char* text) { return text ? ToUtf16(std::string_view(text)) : std::u16string(); }

}  // namespace platform
