/*
 * Sorts error codes into refused input and failed stages, and words an error for people.
 */
#include "wbem/wql/error.h"

#include "wbem/wql/status.h"
#include "wbem/wql/value.h"

namespace wbem::wql {

bool QueryError::input_invalid() const {
  switch (code) {
    case WBEM_E_INVALID_QUERY:
    case WBEM_E_INVALID_QUERY_TYPE:
    case WBEM_E_INVALID_CLASS:
    case WBEM_E_NOT_EVENT_CLASS:
    case WBEM_E_UNPARSABLE_QUERY:
      return true;
    default:
      return false;
  }
}

std::string QueryError::describe() const {
  std::string out = message;
  out += " at position " + std::to_string(position);
  // At the end of the query there is no token to show.
  if (!token.empty()) out += " near '" + to_utf8(token) + "'";
  return out;
}

}  // namespace wbem::wql
