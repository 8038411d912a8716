// The module's wide string types and the escaping of text placed in a WQL string literal or
// an object path key value.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

// A UTF-16 string owned by the module; may hold embedded null characters.
typedef std::basic_string<WCHAR> CWideString;

// An ordered list of wide strings (string-array properties).
typedef std::vector<CWideString> CWideStringList;

// `text` quoted with `quote` (a single or a double quote), every backslash and every
// `quote` inside preceded by a backslash, so the literal stands for exactly `text` and
// nothing in it can end the literal early. Serves WQL string literals ('...' or "...") and
// object path key values ("..."). Text holding a null character cannot be expressed in a
// query or path; callers that may receive one check with ContainsNullCharacter first.
// Throws std::bad_alloc.
CWideString QuoteWqlString(const CWideString& text, WCHAR quote);

// Whether `text` holds a null character before its end.
bool ContainsNullCharacter(const CWideString& text) noexcept;
