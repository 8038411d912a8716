/*
 * Turns text into a one-line form, writing control characters as visible escapes and copying other
 * bytes through. EscapeForLine makes a single pass, testing each byte for a control character
 * first and looking one byte ahead when it meets a backslash.
 */
#include "text_escape.h"

namespace host {

namespace {

// The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, out of the control
// range.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A backslash before one of these letters would read as an escape.
bool StartsAnEscape(char next) { return next == 'n' || next == 'r' || next == 't' || next == 'x'; }

void AppendControl(char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
}

}  // namespace

std::string EscapeForLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsControl(c)) {
      AppendControl(c, out);
    } else if (c == '\\' && i + 1 < text.size() && StartsAnEscape(text[i + 1])) {
      out += "\\x5C";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace host
