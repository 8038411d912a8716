// Stage 2 of the WQL engine: builds the syntax tree of one query from its tokens, with the
// precedence NOT > AND > OR, or reports the first token that does not fit.
#pragma once

#include <optional>
#include <string_view>

#include "wbem/wql/ast.h"
#include "wbem/wql/error.h"

namespace wbem::wql {


// Conditions may nest (parentheses, NOT) this deep; deeper input is refused, not overflowed.
inline constexpr int kMaxNesting = 64;

// The query, or WBEM_E_INVALID_QUERY (bad input, with position and token), WBEM_E_NOT_SUPPORTED
// (valid WQL this service does not serve: ASSOCIATORS OF, GROUP ...), WBEM_E_OUT_OF_MEMORY /
// WBEM_E_FAILED (the parser could not do its work). Never throws.
QueryResult<Query> parse(std::u16string_view text);

}  // namespace wbem::wql
