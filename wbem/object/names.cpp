/*
 * Tests names one UTF-16 code unit at a time, without decoding surrogate pairs, and hands UTF-8
 * conversion to the platform library.
 */
#include "wbem/object/names.h"

#include <utf.h>

namespace wbem {

std::string ToUtf8(std::u16string_view text) { return platform::ToUtf8(text); }

std::u16string FromUtf8(std::string_view text) { return platform::ToUtf16(text); }

namespace {
// Every unit from 0x80 up passes, so both halves of a surrogate pair count as letters.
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
