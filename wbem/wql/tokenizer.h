// Stage 1 of the WQL engine: turns query text into tokens (names, keywords, string and number
// literals, operators), each with its offset, or reports the first character that cannot start
// or continue a token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wbem/wql/error.h"
#include "wbem/wql/value.h"

namespace wbem::wql {

enum class TokenKind {
  Name,       // identifiers and keywords alike; the parser knows which names are keywords
  String,     // quoted text, escapes resolved (value holds the text)
  Integer,    // decimal or 0x; value holds the number (magnitude; a sign is a separate token)
  Real,       // digits with a fraction or exponent
  Star, Comma, Dot, LeftParen, RightParen, Minus, Plus,
  Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual,
  End,
};

struct Token {
  TokenKind kind = TokenKind::End;
  size_t position = 0;
  std::u16string text;  // the source text of the token
  Value value;          // literal value for String, Integer and Real
  bool is_keyword(std::u16string_view upper) const;  // a Name equal to `upper` without regard to case
};

const char* token_kind_name(TokenKind kind);

// The tokens, ending with an End token. Never throws; an out-of-memory condition is reported as
// WBEM_E_OUT_OF_MEMORY.
QueryResult<std::vector<Token>> tokenize(std::u16string_view text);

}  // namespace wbem::wql
