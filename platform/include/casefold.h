// The machine's one case rule. Every name this system compares without regard to case
// (registry keys and values, file names, WMI namespaces, classes, properties, keys and WQL
// strings, module and resource names) goes through FoldCase, so two comparisons of the same
// names can never disagree.
//
// The rule is the platform's: each UTF-16 unit is replaced by its simple uppercase mapping
// from the Unicode data (as the platform's uppercase table and CompareStringOrdinal with
// bIgnoreCase do); units without one, surrogates included, stay as they are. The "C"-locale
// CRT functions (_wcsicmp, towupper) keep their own documented ASCII-only rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

namespace casefold_detail {
// Two-level table: the block of a unit's high byte, then per block the delta (mod 2^16)
// from each unit to its fold. Blocks with the same deltas are stored once.
inline constexpr size_t kMaxBlocks = 48;
struct Table {
  uint8_t blockOf[256];
  uint16_t deltas[kMaxBlocks][256];
};
extern const Table kTable;
}  // namespace casefold_detail

inline char16_t FoldCase(char16_t c) {
  const auto& t = casefold_detail::kTable;
  return static_cast<char16_t>(c + t.deltas[t.blockOf[c >> 8]][c & 0xFF]);
}

std::u16string FoldCase(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// <0, 0 or >0, comparing folded units in order (the ordinal order of the folded texts).
int CompareNoCase(std::u16string_view a, std::u16string_view b);
// FNV-1a over the folded units: equal for any two texts EqualsNoCase finds equal.
size_t HashNoCase(std::u16string_view text);

// Changes whenever the table does (a newer Unicode data file): stores that keep folded names
// compare it with the version they were folded under and fold again on a change.
uint32_t FoldCaseVersion();

}  // namespace platform
