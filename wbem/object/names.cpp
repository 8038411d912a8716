#include "wbem/object/names.h"

#include <utf.h>

namespace wbem {

char16_t FoldChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  return c;
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldChar(a[i]), y = FoldChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

size_t NoCaseHash::operator()(std::u16string_view s) const {
  // FNV-1a over the folded code units.
  size_t h = 1469598103934665603ull;
  for (char16_t c : s) {
    h ^= FoldChar(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::string ToUtf8(std::u16string_view text) { return platform::ToUtf8(text); }

std::u16string FromUtf8(std::string_view text) { return platform::ToUtf16(text); }

namespace {
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
}  // namespace

bool IsIdentifier(std::u16string_view name) {
  if (name.empty() || !IsLetter(name[0])) return false;
  for (char16_t c : name)
    if (!IsLetter(c) && !IsDigit(c)) return false;
  return true;
}

bool IsSystemName(std::u16string_view name) { return name.size() >= 2 && name[0] == u'_' && name[1] == u'_'; }

}  // namespace wbem
