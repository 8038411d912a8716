/*
 * Escapes and quotes text in a single pass, so a'b in single quotes becomes 'a\'b', and offers the
 * null check callers need beforehand.
 */
#include "wmi/wide_string.h"

CWideString QuoteWqlString(const CWideString& text, WCHAR quote) {
  CWideString quoted;
  quoted.reserve(text.size() + 2 + text.size() / 8);
  quoted.push_back(quote);
  for (WCHAR c : text) {
    if (c == TEXT('\\') || c == quote) quoted.push_back(TEXT('\\'));
    quoted.push_back(c);
  }
  quoted.push_back(quote);
  return quoted;
}

bool ContainsNullCharacter(const CWideString& text) noexcept {
  return text.find(WCHAR(0)) != CWideString::npos;
}
