// A value or the Win32 error that prevented it, for functions inside the platform.
#pragma once

#include <optional>
#include <utility>

#include "winnt.h"

namespace platform {

struct Failure {
  LONG error;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : mValue(std::move(value)) {}
  Result(Failure failure) : mError(failure.error) {}

  [[nodiscard]] bool ok() const { return mValue.has_value(); }
  [[nodiscard]] explicit operator bool() const { return ok(); }
  // ERROR_SUCCESS (0) when the result holds a value.
  [[nodiscard]] LONG error() const { return mError; }

  T& value() & { return *mValue; }
  const T& value() const& { return *mValue; }
  T&& value() && { return std::move(*mValue); }
  T* operator->() { return &*mValue; }
  const T* operator->() const { return &*mValue; }
  T& operator*() & { return *mValue; }

 private:
  std::optional<T> mValue;
  LONG mError = 0;
};

}  // namespace platform
