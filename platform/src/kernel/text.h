// UTF-16 <-> UTF-8 for the kernel layer's own use (object names, paths), the platform's
// converter (crt/utf.cpp) in its strict form: a lone surrogate or malformed UTF-8 gives
// nullopt, so a name that cannot be a file name is refused instead of silently changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

}  // namespace platform::kernel
#pragma GCC visibility pop
