/*
 * Turns MOF text into tokens, one for each call of next(). The lexer moves a single position
 * through the text and counts lines and columns in take(); next() skips blanks and comments, picks
 * the token kind from the first character, and hands numbers and quoted literals to number() and
 * quoted(). Malformed input comes back as an Error token with a message and a place.
 * DecodeMofBytes makes the UTF-16 text from a file's bytes, and DescribeToken words a token for
 * messages.
 */
#include "wbem/mof/mof_lexer.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "wbem/object/names.h"

namespace wbem {
namespace {

// Code units from 0x80 up all count as letters, so both halves of a surrogate pair can stand in a
// name. U+FEFF passes this test too, which is why next() skips blanks before asking it.
bool IsIdentStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHex(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
// Holds only for characters that pass IsHex. Setting bit 0x20 lowers a letter: 'B' (0x42) becomes
// 'b' (0x62), which gives 1 + 10 = 11.
int HexValue(char16_t c) { return IsDigit(c) ? c - u'0' : (c | 0x20) - u'a' + 10; }

MofToken ErrorToken(std::u16string message, int line, int column) {
  MofToken t;
  t.kind = MofToken::Error;
  t.text = std::move(message);
  t.line = line;
  t.column = column;
  return t;
}

}  // namespace

bool MofToken::is_word(std::u16string_view word) const { return kind == Identifier && EqualsNoCase(text, word); }

// Reads without a bounds check, so a caller must first know that a character is left, from
// at_end() or from a peek() that matched something other than 0. Columns count UTF-16 units, and a
// tab counts as one.
char16_t MofLexer::take() {
  const char16_t c = mText[mPos++];
  if (c == u'\n') {
    ++mLine;
    mColumn = 1;
  } else {
    ++mColumn;
  }
  return c;
}

bool MofLexer::skip_space_and_comments(MofToken& error) {
  for (;;) {
    while (!at_end() && (peek() == u' ' || peek() == u'\t' || peek() == u'\r' || peek() == u'\n' || peek() == u'\f' ||
                         peek() == 0xFEFF))
      take();
    if (peek() == u'/' && peek(1) == u'/') {
      while (!at_end() && peek() != u'\n') take();
      continue;
    }
    if (peek() == u'/' && peek(1) == u'*') {
      const int line = mLine, column = mColumn;
      take();
      take();
      while (!at_end() && !(peek() == u'*' && peek(1) == u'/')) take();
      if (at_end()) {
        error = ErrorToken(u"unterminated comment", line, column);
        return false;
      }
      take();
      take();
      continue;
    }
    return true;
  }
}

MofToken MofLexer::next() {
  MofToken error;
  if (!skip_space_and_comments(error)) return error;
  MofToken t;
  t.line = mLine;
  t.column = mColumn;
  // The kind is still End here, and since nothing is consumed, further calls return End again.
  if (at_end()) return t;
  const char16_t c = peek();
  if (IsIdentStart(c)) {
    t.kind = MofToken::Identifier;
    while (!at_end() && (IsIdentStart(peek()) || IsDigit(peek()))) t.text += take();
    return t;
  }
  if (IsDigit(c) || (c == u'.' && IsDigit(peek(1)))) return number(t.line, t.column);
  if (c == u'"' || c == u'\'') return quoted(c, t.line, t.column);
  if (c == u'$') {
    take();
    if (!IsIdentStart(peek())) return ErrorToken(u"expected an alias name after '$'", t.line, t.column);
    t.kind = MofToken::Alias;
    while (!at_end() && (IsIdentStart(peek()) || IsDigit(peek()))) t.text += take();
    return t;
  }
  if (c == u'#') {
    take();
    std::u16string word;
    while (!at_end() && IsIdentStart(peek())) word += take();
    if (!EqualsNoCase(word, u"pragma")) return ErrorToken(u"expected '#pragma'", t.line, t.column);
    t.kind = MofToken::Pragma;
    return t;
  }
  static constexpr std::u16string_view kPunct = u"{}()[];,:=+-";
  // Signs are tokens of their own, so "-5" comes out as '-' followed by the Integer 5.
  if (kPunct.find(c) != std::u16string_view::npos) {
    t.kind = MofToken::Punct;
    t.text = std::u16string(1, take());
    return t;
  }
  // The character is consumed before it is reported, so a caller that carries on after the error
  // moves forward instead of meeting it again.
  take();
  std::u16string shown = c < 0x20 ? u"a control character" : u"'" + std::u16string(1, c) + u"'";
  return ErrorToken(u"unexpected character " + shown, t.line, t.column);
}

MofToken MofLexer::number(int line, int column) {
  MofToken t;
  t.line = line;
  t.column = column;
  const size_t start = mPos;
  // Hexadecimal.
  if (peek() == u'0' && (peek(1) == u'x' || peek(1) == u'X')) {
    take();
    take();
    if (!IsHex(peek())) return ErrorToken(u"expected hexadecimal digits after 0x", line, column);
    uint64_t v = 0;
    bool overflow = false;
    while (IsHex(peek())) {
      const int d = HexValue(take());
      // A set bit in the top four would be lost by the shift. Sixteen F digits fit; a seventeenth
      // finds v above the limit. Leading zeros cost nothing, and the loop still reads the
      // remaining digits.
      if (v > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (overflow) return ErrorToken(u"number does not fit in 64 bits", line, column);
    if (IsIdentStart(peek())) return ErrorToken(u"malformed number", line, column);
    t.kind = MofToken::Integer;
    t.integer = v;
    return t;
  }
  std::u16string digits;
  while (IsDigit(peek())) digits += take();
  bool isReal = false;
  // A dot belongs to the number only when a digit follows; "1." gives the Integer 1 and leaves the
  // dot for the next token.
  if (peek() == u'.' && IsDigit(peek(1))) {
    isReal = true;
    digits += take();
    while (IsDigit(peek())) digits += take();
  } else if (peek() == u'.' && digits.empty()) {
    return ErrorToken(u"malformed number", line, column);
  }
  // The exponent is taken only when it has a digit, so "1e" keeps its 'e' and ends as a malformed
  // number below.
  if ((peek() == u'e' || peek() == u'E') &&
      (IsDigit(peek(1)) || ((peek(1) == u'+' || peek(1) == u'-') && IsDigit(peek(2))))) {
    isReal = true;
    digits += take();
    if (peek() == u'+' || peek() == u'-') digits += take();
    while (IsDigit(peek())) digits += take();
  }
  if (isReal) {
    if (IsIdentStart(peek())) return ErrorToken(u"malformed number", line, column);
    t.kind = MofToken::Real;
    t.real = std::strtod(ToUtf8(digits).c_str(), nullptr);
    // A value such as 1e999 becomes infinity in strtod and is refused here.
    if (!std::isfinite(t.real)) return ErrorToken(u"real number out of range", line, column);
    return t;
  }
  // Binary: digits 0 and 1 followed by 'b'.
  unsigned base = 10;
  // Tested before the octal rule, so "0101b" is binary 5 while "0101" is octal 65. "12b" is not
  // binary, and its 'b' then makes it malformed.
  if ((peek() == u'b' || peek() == u'B') && !IsIdentStart(peek(1)) && !IsDigit(peek(1)) &&
      digits.find_first_not_of(u"01") == std::u16string::npos) {
    take();
    base = 2;
  } else if (digits.size() > 1 && digits[0] == u'0') {
    base = 8;
  }
  if (IsIdentStart(peek())) return ErrorToken(u"malformed number", line, column);
  uint64_t v = 0;
  for (char16_t d : digits) {
    const unsigned x = d - u'0';
    if (x >= base) return ErrorToken(u"digit out of range for an octal number", line, column);
    // Tests v * base + x without computing it. For 18446744073709551615 the last step compares
    // 1844674407370955161 with an equal limit and passes; with a last digit of 6 the limit drops
    // by one and the number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - x) / base) return ErrorToken(u"number does not fit in 64 bits", line, column);
    v = v * base + x;
  }
  (void)start;
  t.kind = MofToken::Integer;
  t.integer = v;
  return t;
}

bool MofLexer::escape(std::u16string& out, std::u16string& error) {
  take();  // the backslash
  if (at_end()) {
    error = u"unterminated escape";
    return false;
  }
  const char16_t e = take();
  switch (e) {
    case u'b': out += u'\b'; return true;
    case u't': out += u'\t'; return true;
    case u'n': out += u'\n'; return true;
    case u'f': out += u'\f'; return true;
    case u'r': out += u'\r'; return true;
    case u'"': out += u'"'; return true;
    case u'\'': out += u'\''; return true;
    case u'\\': out += u'\\'; return true;
    case u'x':
    case u'X': {
      if (!IsHex(peek())) {
        error = u"expected hexadecimal digits after \\x";
        return false;
      }
      unsigned v = 0;
      // Takes one to four digits and stops at the first character that is not one: "\x41G" gives
      // 'A' and 'G', and "\x00412" gives 'A' and '2'.
      for (int i = 0; i < 4 && IsHex(peek()); ++i) v = v * 16 + static_cast<unsigned>(HexValue(take()));
      out += static_cast<char16_t>(v);
      return true;
    }
    default:
      error = u"unknown escape \\" + std::u16string(1, e);
      return false;
  }
}

MofToken MofLexer::quoted(char16_t quote, int line, int column) {
  take();
  std::u16string text;
  for (;;) {
    // A raw line break ends the literal as an error, reported where the literal opened; a bad
    // escape is reported at its backslash.
    if (at_end() || peek() == u'\n')
      return ErrorToken(quote == u'"' ? u"unterminated string" : u"unterminated character literal", line, column);
    if (peek() == quote) {
      take();
      break;
    }
    if (peek() == u'\\') {
      const int el = mLine, ec = mColumn;
      std::u16string error;
      if (!escape(text, error)) return ErrorToken(error, el, ec);
      continue;
    }
    text += take();
  }
  MofToken t;
  t.line = line;
  t.column = column;
  if (quote == u'"') {
    t.kind = MofToken::String;
    t.text = std::move(text);
    return t;
  }
  // Counts UTF-16 units after unescaping, so '' is refused, and so is a character that needs a
  // surrogate pair.
  if (text.size() != 1) return ErrorToken(u"a character literal holds exactly one character", line, column);
  t.kind = MofToken::Char;
  t.character = text[0];
  return t;
}

std::u16string DecodeMofBytes(std::string_view bytes) {
  auto utf16 = [&](bool littleEndian) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    // Starts after the two bytes of the mark; an odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
      out += static_cast<char16_t>(littleEndian ? (a | (b << 8)) : ((a << 8) | b));
    }
    return out;
  };
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) return utf16(true);
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF) return utf16(false);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return FromUtf8(bytes);
}

std::string DescribeToken(const MofToken& t) {
  switch (t.kind) {
    case MofToken::End: return "the end of the file";
    case MofToken::Error: return ToUtf8(t.text);
    case MofToken::Identifier: return "'" + ToUtf8(t.text) + "'";
    case MofToken::Integer: return "the number " + std::to_string(t.integer);
    case MofToken::Real: return "a real number";
    case MofToken::String: return "the string \"" + ToUtf8(t.text.substr(0, 40)) + (t.text.size() > 40 ? "...\"" : "\"");
    case MofToken::Char: return "a character literal";
    case MofToken::Alias: return "the alias $" + ToUtf8(t.text);
    case MofToken::Pragma: return "'#pragma'";
    case MofToken::Punct: return "'" + ToUtf8(t.text) + "'";
  }
  return "a token";
}

}  // namespace wbem
