// Key and value names as the store keeps them: WTF-8 text (UTF-8 that also carries lone
// surrogates, so any UTF-16 name round-trips) plus its fold (casefold.h) for case-insensitive
// lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "casefold.h"
#include "winnt.h"

namespace platform::registry {

// Longest key name component and value name, in UTF-16 code units.
inline constexpr size_t kMaxKeyNameChars = 255;
inline constexpr size_t kMaxValueNameChars = 16383;

std::string ToWtf8(std::u16string_view text);
std::u16string FromWtf8(std::string_view text);
// Strict UTF-8 (no lone surrogates, no overlong forms); nullopt with the offset of the first
// bad byte otherwise.
std::optional<std::u16string> FromUtf8Strict(std::string_view text, size_t* badOffset);

// Number of UTF-16 code units the WTF-8 text decodes to.
size_t Utf16Length(std::string_view wtf8);

// Length of a NUL-terminated wide string; NULL counts as empty.
size_t WideLength(const WCHAR* text);
inline std::u16string_view WideView(const WCHAR* text) { return text ? std::u16string_view(text, WideLength(text)) : std::u16string_view(); }

}  // namespace platform::registry
