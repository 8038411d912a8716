// How a WQL stage reports failure: the HRESULT WMI returns, where in the query text, the
// offending token and a message for people. A query that is invalid and a stage that failed
// carry different codes (WBEM_E_INVALID_QUERY and friends vs WBEM_E_FAILED / OUT_OF_MEMORY).
#pragma once

#include <winerror.h>

#include <cstddef>
#include <string>

#include "wbem/object/result.h"

namespace wbem::wql {

struct QueryError {
  HRESULT code = 0;          // S_OK when there is no error
  size_t position = 0;       // offset of the offending token in the query text (UTF-16 units)
  std::u16string token;      // the offending token's text; empty at the end of the text
  std::string message;       // "expected FROM", "unknown class 'X'", ...
  // For a property name that was not found: the class it was looked up in (the token is the
  // name); empty otherwise.
  std::u16string looked_up_in = {};

  bool ok() const { return code >= 0; }
  // True when the input was refused, false when a stage could not do its work.
  bool input_invalid() const;
  // "message at position N near 'token'", the form shown to administrators.
  std::string describe() const;
};

// What a WQL stage returns: its product, or the error with its position.
template <class T>
using QueryResult = Result<T, QueryError>;

}  // namespace wbem::wql
