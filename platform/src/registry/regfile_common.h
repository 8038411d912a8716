// What the .reg reader and writer share.
#pragma once

#include <string_view>

namespace platform {

inline constexpr std::u16string_view kRegFileHeader = u"Windows Registry Editor Version 5.00";

}  // namespace platform
