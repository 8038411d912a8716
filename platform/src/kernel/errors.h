// errno to Win32 error numbers, and the exception barrier of the exported functions.
#pragma once

#include <new>
#include <system_error>

#include "errhandlingapi.h"
#include "winerror.h"

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

// The usual mapping (ENOENT -> ERROR_FILE_NOT_FOUND, ENOSPC/EFBIG -> ERROR_DISK_FULL, ...).
// Callers that know better (a missing parent folder, EEXIST's meaning) adjust it.
DWORD Win32ErrorFromErrno(int error);

// Sets the last error from errno and returns `failure`.
template <class R>
R WithLastErrorFromErrno(int error, R failure) {
  SetLastError(Win32ErrorFromErrno(error));
  return failure;
}

// Sets the last error to `error` and returns `failure`.
template <class R>
R WithLastError(DWORD error, R failure) {
  SetLastError(error);
  return failure;
}

// Runs `body`; a thrown error becomes the last error and `failure` is returned, so no
// exception leaves an exported function.
template <class R, class F>
R Guarded(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::system_error& e) {
    SetLastError(e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                     ? Win32ErrorFromErrno(e.code().value())
                     : ERROR_INVALID_FUNCTION);
  } catch (...) {
    SetLastError(ERROR_INVALID_FUNCTION);
  }
  return failure;
}

}  // namespace platform::kernel
#pragma GCC visibility pop
