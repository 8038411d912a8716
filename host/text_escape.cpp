/*
 * Escapes control bytes in one pass; UTF-8 sequences survive because all their bytes are 0x80 or
 * above.
 */
#include "text_escape.h"

namespace host {

std::string EscapeForLine(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, 0xC3 would otherwise be negative, fail the 0x20 test and index kHex
    // out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
      continue;
    }
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

}  // namespace host
