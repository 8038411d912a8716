// Names in WMI (namespaces, classes, properties, qualifiers) compare without regard to case.
// These helpers fold case the same way everywhere, and convert between UTF-16 and UTF-8 for
// messages, file names and the repository's storage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wbem {

// Lower-cases ASCII and Latin-1 letters; every other code unit is its own fold.
char16_t FoldChar(char16_t c);
std::u16string FoldCase(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// <0, 0, >0 comparing folded code units.
int CompareNoCase(std::u16string_view a, std::u16string_view b);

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
  size_t operator()(std::u16string_view s) const;
};

// Invalid sequences become U+FFFD; neither direction fails.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

// A valid CIM identifier: a letter or '_' first, then letters, digits or '_'. Non-ASCII
// letters are accepted as WMI does.
bool IsIdentifier(std::u16string_view name);
bool IsSystemName(std::u16string_view name);  // starts with "__"

}  // namespace wbem
