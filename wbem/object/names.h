// Names in WMI (namespaces, classes, properties, qualifiers) compare without regard to case,
// all with the one fold; and conversion between UTF-16 and UTF-8 for messages, file names and
// the repository's storage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <casefold.h>

namespace wbem {

// The machine's one case rule (casefold.h): repository keys, object paths and WQL all fold
// with it, so a key look-up and a scan agree.
using platform::CompareNoCase;  // <0, 0, >0 comparing folded code units
using platform::EqualsNoCase;
using platform::FoldCase;

struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return CompareNoCase(a, b) < 0; }
};
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return EqualsNoCase(a, b); }
};
struct NoCaseHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view s) const { return platform::HashNoCase(s); }
};

// Invalid sequences become U+FFFD; neither direction fails.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

// A valid CIM identifier: a letter or '_' first, then letters, digits or '_'. Non-ASCII
// letters are accepted as WMI does.
bool IsIdentifier(std::u16string_view name);
bool IsSystemName(std::u16string_view name);  // starts with "__"

}  // namespace wbem
