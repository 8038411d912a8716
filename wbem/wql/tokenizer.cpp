/*
 * Splits query text into tokens in a single left-to-right pass that ends at the first error.
 * tokenize() runs a Tokenizer over the text; run() skips whitespace and calls next(), which uses
 * the first character to choose between a name, number(), quoted() and symbol(). These share one
 * cursor, mPos: each leaves it just past what it accepted, and next() then cuts the token's source
 * text from the span covered. Bad text is reported through fail() with its offset, and the tokens
 * read before it are dropped.
 */
#include "wbem/wql/tokenizer.h"

#include <cstdlib>
#include <new>

#include "wbem/wql/status.h"

namespace wbem::wql {

// The kind is tested first, so a quoted 'select' is a String and cannot be taken for the keyword.
bool Token::is_keyword(std::u16string_view upper) const {
  return kind == TokenKind::Name && iequals(text, upper);
}

const char* token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Name: return "name";
    case TokenKind::String: return "string";
    case TokenKind::Integer: return "integer";
    case TokenKind::Real: return "number";
    case TokenKind::Star: return "'*'";
    case TokenKind::Comma: return "','";
    case TokenKind::Dot: return "'.'";
    case TokenKind::LeftParen: return "'('";
    case TokenKind::RightParen: return "')'";
    case TokenKind::Minus: return "'-'";
    case TokenKind::Plus: return "'+'";
    case TokenKind::Equal: return "'='";
    case TokenKind::NotEqual: return "'<>'";
    case TokenKind::Less: return "'<'";
    case TokenKind::LessEqual: return "'<='";
    case TokenKind::Greater: return "'>'";
    case TokenKind::GreaterEqual: return "'>='";
    case TokenKind::End: return "end of query";
  }
  // Each enumerator returns above; this serves a value outside the enum.
  return "token";
}

namespace {

// ASCII whitespace only. A no-break space (U+00A0) is not in this set and counts as a name
// character below.
bool is_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_hex_digit(char16_t c) { return is_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
// CIM names: letters, digits and underscores, any non-ASCII character counting as a letter.
bool is_name_start(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80; }
// A digit may continue a name but not start one: Disk1 is one name, while 1 begins a number.
bool is_name_char(char16_t c) { return is_name_start(c) || is_digit(c); }

class Tokenizer {
 public:
  explicit Tokenizer(std::u16string_view text) : mText(text) {}

  QueryResult<std::vector<Token>> run() {
    std::vector<Token> tokens;
    while (true) {
      while (mPos < mText.size() && is_space(mText[mPos])) ++mPos;
      if (mPos == mText.size()) break;
      Token token;
      QueryError error;
      // A successful next() consumes at least one character, which is what makes this loop end.
      if (!next(token, error)) return error;
      tokens.push_back(std::move(token));
    }
    // A default Token already has kind End. Its position is the text length, so an error about a
    // missing token can point just past the last character.
    Token end;
    end.position = mText.size();
    tokens.push_back(std::move(end));
    return tokens;
  }

 private:
  // Returns false so that a caller can report and leave in one statement. substr() clamps `length`
  // at the end of the text, but `position` must lie within it.
  bool fail(QueryError& error, size_t position, size_t length, std::string message) {
    error.code = WBEM_E_INVALID_QUERY;
    error.position = position;
    error.token = std::u16string(mText.substr(position, length));
    error.message = std::move(message);
    return false;
  }

  bool next(Token& token, QueryError& error) {
    size_t start = mPos;
    token.position = start;
    char16_t c = mText[mPos];
    if (is_name_start(c)) {
      while (mPos < mText.size() && is_name_char(mText[mPos])) ++mPos;
      token.kind = TokenKind::Name;
    } else if (is_digit(c) || (c == u'.' && mPos + 1 < mText.size() && is_digit(mText[mPos + 1]))) {
      // The look-ahead for a digit makes .5 a number, while the dot in Disk.Name falls through to
      // symbol() and becomes Dot.
      if (!number(token, error)) return false;
    } else if (c == u'\'' || c == u'"') {
      if (!quoted(token, error)) return false;
    } else if (!symbol(token)) {
      return fail(error, start, 1, "unexpected character");
    }
    // The raw source, quotes and escapes included; the decoded literal is in token.value.
    token.text = std::u16string(mText.substr(start, mPos - start));
    return true;
  }

  // Scans the extent first and converts afterwards. No sign is read here, since symbol() turns it
  // into a token of its own.
  bool number(Token& token, QueryError& error) {
    size_t start = mPos;
    if (mText[mPos] == u'0' && mPos + 1 < mText.size() && (mText[mPos + 1] == u'x' || mText[mPos + 1] == u'X')) {
      mPos += 2;
      while (mPos < mText.size() && is_hex_digit(mText[mPos])) ++mPos;
      token.kind = TokenKind::Integer;
    } else {
      while (mPos < mText.size() && is_digit(mText[mPos])) ++mPos;
      token.kind = TokenKind::Integer;
      if (mPos < mText.size() && mText[mPos] == u'.') {
        ++mPos;
        while (mPos < mText.size() && is_digit(mText[mPos])) ++mPos;
        token.kind = TokenKind::Real;
      }
      if (mPos < mText.size() && (mText[mPos] == u'e' || mText[mPos] == u'E')) {
        // An exponent counts only if a digit follows its optional sign, so the position of the 'e'
        // is kept. 1e+5 becomes Real; for 1e+ the cursor goes back to the 'e', and the
        // name-character check below rejects "1e" as malformed.
        size_t save = mPos++;
        if (mPos < mText.size() && (mText[mPos] == u'+' || mText[mPos] == u'-')) ++mPos;
        if (mPos < mText.size() && is_digit(mText[mPos])) {
          while (mPos < mText.size() && is_digit(mText[mPos])) ++mPos;
          token.kind = TokenKind::Real;
        } else {
          mPos = save;
        }
      }
    }
    // "12abc" is one bad token, not a number followed by a name.
    if (mPos < mText.size() && is_name_char(mText[mPos])) {
      size_t end = mPos;
      while (end < mText.size() && is_name_char(mText[end])) ++end;
      return fail(error, start, end - start, "malformed number");
    }
    std::u16string_view text = mText.substr(start, mPos - start);
    if (token.kind == TokenKind::Integer) {
      auto v = parse_integer_text(text);
      // The parser returns nothing both for a lone 0x and for a value above 64 bits. The digits
      // were checked while scanning, so this test is enough to tell the two apart for the message.
      bool bareHexPrefix = text.size() == 2 && (text[1] == u'x' || text[1] == u'X');
      if (!v) return fail(error, start, text.size(), bareHexPrefix ? "malformed number" : "number out of range");
      token.value = *v;
    } else {
      std::string narrow(text.begin(), text.end());
      if (narrow.front() == '.') narrow.insert(narrow.begin(), '0');
      char* end = nullptr;
      double d = std::strtod(narrow.c_str(), &end);
      if (end != narrow.c_str() + narrow.size()) return fail(error, start, text.size(), "malformed number");
      token.value = Value::real(d);
    }
    return true;
  }

  // Either quote character opens a string and only the same one closes it, so "it's" needs no
  // escape. A doubled quote is no escape: 'a''b' gives two String tokens.
  bool quoted(Token& token, QueryError& error) {
    size_t start = mPos;
    char16_t quote = mText[mPos++];
    std::u16string value;
    while (true) {
      // Points at the opening quote, because the place where the closing one was meant to be is
      // unknown.
      if (mPos == mText.size()) return fail(error, start, 1, "unterminated string");
      char16_t c = mText[mPos];
      if (c == quote) {
        ++mPos;
        break;
      }
      if (c == u'\\') {
        // Must come before the read of the next character, which would otherwise lie past the end
        // of the text.
        if (mPos + 1 == mText.size()) return fail(error, start, 1, "unterminated string");
        char16_t e = mText[mPos + 1];
        // Only a backslash and the two quotes can be escaped. A path therefore doubles its
        // backslashes: "C:\\x" holds C:\x, whereas "C:\x" is an error located at the backslash.
        if (e != u'\\' && e != u'\'' && e != u'"') return fail(error, mPos, 2, "unknown escape sequence in string");
        value += e;
        mPos += 2;
        continue;
      }
      value += c;
      ++mPos;
    }
    token.kind = TokenKind::String;
    token.value = Value::string(std::move(value));
    return true;
  }

  bool symbol(Token& token) {
    char16_t c = mText[mPos];
    // Zero at the end of the text matches none of the second characters tested below.
    char16_t n = mPos + 1 < mText.size() ? mText[mPos + 1] : 0;
    auto take = [&](TokenKind kind, size_t length) {
      token.kind = kind;
      mPos += length;
      return true;
    };
    switch (c) {
      case u'*': return take(TokenKind::Star, 1);
      case u',': return take(TokenKind::Comma, 1);
      case u'.': return take(TokenKind::Dot, 1);
      case u'(': return take(TokenKind::LeftParen, 1);
      case u')': return take(TokenKind::RightParen, 1);
      case u'-': return take(TokenKind::Minus, 1);
      case u'+': return take(TokenKind::Plus, 1);
      case u'=': return take(TokenKind::Equal, 1);
      // A '!' stands only in !=, which yields the same kind as <>. Alone it returns false with the
      // cursor unmoved, and next() reports it.
      case u'!': return n == u'=' ? take(TokenKind::NotEqual, 2) : false;
      case u'<':
        // Two-character operators are tried first; otherwise <= would come out as Less followed by
        // Equal.
        if (n == u'>') return take(TokenKind::NotEqual, 2);
        if (n == u'=') return take(TokenKind::LessEqual, 2);
        return take(TokenKind::Less, 1);
      case u'>':
        if (n == u'=') return take(TokenKind::GreaterEqual, 2);
        return take(TokenKind::Greater, 1);
      default:
        return false;
    }
  }

  // A view, so the caller's text must outlive the run. The tokens hold their own copies.
  std::u16string_view mText;
  size_t mPos = 0;
};

}  // namespace

QueryResult<std::vector<Token>> tokenize(std::u16string_view text) {
  try {
    return Tokenizer(text).run();
  } catch (const std::bad_alloc&) {
    return QueryError{WBEM_E_OUT_OF_MEMORY, 0, {}, "out of memory while reading the query"};
  }
}

}  // namespace wbem::wql
