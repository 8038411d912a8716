// The MOF tokenizer: identifiers, literals (strings unescaped, numbers with their value),
// aliases, '#pragma' and punctuation, each with its line and column. Comments and white space
// are skipped. A malformed token (an unterminated string or comment, a bad escape or number)
// is an error token carrying the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wbem {

struct MofToken {
  enum Kind { End, Error, Identifier, Integer, Real, String, Char, Alias, Pragma, Punct };
  Kind kind = End;
  std::u16string text;   // identifier, string contents, alias name, the punctuation char, error message
  uint64_t integer = 0;  // Integer magnitude
  double real = 0;
  char16_t character = 0;
  int line = 1;
  int column = 1;

  bool is(char16_t punct) const { return kind == Punct && text.size() == 1 && text[0] == punct; }
  bool is_word(std::u16string_view word) const;  // an identifier, without case
};

class MofLexer {
 public:
  explicit MofLexer(std::u16string_view text) : mText(text) {}
  MofToken next();

 private:
  bool skip_space_and_comments(MofToken& error);
  MofToken number(int line, int column);
  MofToken quoted(char16_t quote, int line, int column);
  bool escape(std::u16string& out, std::u16string& error);
  char16_t peek(size_t ahead = 0) const { return mPos + ahead < mText.size() ? mText[mPos + ahead] : 0; }
  char16_t take();
  bool at_end() const { return mPos >= mText.size(); }

  std::u16string_view mText;
  size_t mPos = 0;
  int mLine = 1;
  int mColumn = 1;
};

// A MOF file's bytes as text: UTF-16 LE or BE with a byte order mark, or UTF-8 (with or
// without one).
std::u16string DecodeMofBytes(std::string_view bytes);

// Describes a token for an error message: 'class', "text", end of file, ...
std::string DescribeToken(const MofToken& token);

}  // namespace wbem
