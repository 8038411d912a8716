// Results that carry their failure: a value, or an HRESULT with a message for people.
// Inside wbem/ functions return these; COM methods turn them into the HRESULT at the edge.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <wbemcli.h>

namespace wbem {

struct Error {
  HRESULT code = WBEM_E_FAILED;
  std::string message;
};

// The failure of any Result<T>: `return MakeError(WBEM_E_NOT_FOUND, "no such class");`
inline Error MakeError(HRESULT code, std::string message) { return Error{code, std::move(message)}; }

// A value or a failure. E is Error unless a caller needs to carry more (a source position).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : mState(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : mState(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return mState.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(mState); }
  const T& value() const& { return std::get<0>(mState); }
  T&& value() && { return std::get<0>(std::move(mState)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return std::get<1>(mState); }
  HRESULT code() const { return ok() ? WBEM_S_NO_ERROR : error().code; }

 private:
  std::variant<T, E> mState;
};

template <>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(Error error) : mError(std::move(error)), mFailed(true) {}  // NOLINT
  bool ok() const { return !mFailed; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return mError; }
  HRESULT code() const { return ok() ? WBEM_S_NO_ERROR : mError.code; }

 private:
  Error mError;
  bool mFailed = false;
};

using Status = Result<void>;
inline Status Ok() { return Status(); }

// The one error-propagating macro: a visible return of the failure of a Result expression.
#define WBEM_RETURN_IF_ERROR(expr)               \
  do {                                           \
    if (auto&& wbem_r_ = (expr); !wbem_r_.ok())  \
      return wbem_r_.error();                    \
  } while (0)

}  // namespace wbem
