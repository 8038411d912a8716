// The wide printf entry points: each is the one engine plus its own rule for output that
// does not fit. Invalid parameters give the documented result after the invalid-parameter
// handler would have returned; the process is never terminated.
#include "crtwide.h"

#include <cerrno>
#include <cstdarg>
#include <string>

#include "holders.h"
#include "utf.h"
#include "wformat.h"

using platform::crt::FormatWide;

namespace {

// Formats with a private copy of args, so callers can pass their va_list on unchanged.
ptrdiff_t Format(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const ptrdiff_t n = FormatWide(buffer, capacity, format, &copy);
  va_end(copy);
  return n;
}

// The result counts UTF-16 units, not the UTF-8 bytes written. An empty text returns 0 without
// calling fwrite, and a short write gives -1.
int WriteUtf8(FILE* stream, std::u16string_view text) {
  const std::string bytes = platform::ToUtf8(text);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) return -1;
  return static_cast<int>(text.size());
}

}  // namespace

int vswprintf_s(WCHAR* buffer, size_t sizeOfBuffer, const WCHAR* format, va_list args) {
  if (!buffer || sizeOfBuffer == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!format) {
    buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  const ptrdiff_t n = Format(buffer, sizeOfBuffer, format, args);
  // The engine gets the whole buffer and writes no terminator. An output as long as the buffer
  // therefore fills it but leaves no place for the final 0, and counts as too long. The partial
  // text is dropped by emptying the buffer.
  if (n < 0 || static_cast<size_t>(n) >= sizeOfBuffer) {
    buffer[0] = 0;
    // ERANGE is set only for output that does not fit. When n is negative, errno already holds the
    // engine's own reason.
    if (n >= 0) errno = ERANGE;
    return -1;
  }
  buffer[n] = 0;
  return static_cast<int>(n);
}

int swprintf_s(WCHAR* buffer, size_t sizeOfBuffer, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vswprintf_s(buffer, sizeOfBuffer, format, args);
  va_end(args);
  return n;
}

int _vsnwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, va_list args) {
  // An entirely empty request is accepted as a no-op, and this must come before the check that
  // refuses a null buffer.
  if (count == 0 && !buffer && sizeOfBuffer == 0) return 0;
  if (!buffer || sizeOfBuffer == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!format) {
    buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  // With _TRUNCATE or a count below the buffer size, output beyond the limit is cut off
  // (terminated, -1). Otherwise the buffer must hold it all, as for swprintf_s.
  const bool truncates = count == _TRUNCATE || count < sizeOfBuffer;
  // The limit stays below sizeOfBuffer in every case, so buffer[limit] is a valid place for the
  // terminator. For hello in a buffer of 5, count 3 gives limit 3, stores hel and returns -1.
  // Count 8 gives limit 4 and does not truncate, so the buffer is emptied and errno becomes
  // ERANGE.
  const size_t limit = count == _TRUNCATE ? sizeOfBuffer - 1 : (count < sizeOfBuffer ? count : sizeOfBuffer - 1);
  const ptrdiff_t n = Format(buffer, limit, format, args);
  if (n < 0) {
    buffer[0] = 0;
    return -1;
  }
  if (static_cast<size_t>(n) <= limit) {
    buffer[n] = 0;
    return static_cast<int>(n);
  }
  if (truncates) {
    buffer[limit] = 0;
    return -1;
  }
  buffer[0] = 0;
  errno = ERANGE;
  return -1;
}

int _snwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vsnwprintf_s(buffer, sizeOfBuffer, count, format, args);
  va_end(args);
  return n;
}

// Unlike the _s functions this one may leave the buffer unterminated. With count 3, ab is
// terminated and returns 2, abc fills the buffer without a terminator and returns 3, and abcd
// stores abc and returns -1.
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  if (!format || (!buffer && count != 0)) {
    errno = EINVAL;
    return -1;
  }
  const ptrdiff_t n = Format(buffer, count, format, args);
  if (n < 0) return -1;
  if (!buffer) return static_cast<int>(n);  // size query
  if (static_cast<size_t>(n) < count) {
    buffer[n] = 0;
    return static_cast<int>(n);
  }
  // Exactly full: no room for the terminator, the length is still returned. Longer: -1.
  return static_cast<size_t>(n) == count ? static_cast<int>(n) : -1;
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

// Keeps the last unit for the terminator. Output that is too long is cut, terminated and reported
// as -1, so the buffer holds a valid string whenever count is not 0.
int vswprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  if (!format || (!buffer && count != 0)) {
    errno = EINVAL;
    return -1;
  }
  // Must come before count - 1, which would wrap to a huge capacity. It also means that this
  // function offers no size query; _vscwprintf does that.
  if (count == 0) return -1;
  const ptrdiff_t n = Format(buffer, count - 1, format, args);
  if (n < 0) {
    buffer[0] = 0;
    return -1;
  }
  if (static_cast<size_t>(n) < count) {
    buffer[n] = 0;
    return static_cast<int>(n);
  }
  buffer[count - 1] = 0;
  return -1;
}

int swprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vswprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

// Runs the engine without a buffer to get the length, terminator not included. A null format is
// refused by the engine itself with EINVAL.
int _vscwprintf(const WCHAR* format, va_list args) {
  const ptrdiff_t n = Format(nullptr, 0, format, args);
  return n < 0 ? -1 : static_cast<int>(n);
}

int _scwprintf(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vscwprintf(format, args);
  va_end(args);
  return n;
}

int vfwprintf(FILE* stream, const WCHAR* format, va_list args) {
  if (!stream || !format) {
    errno = EINVAL;
    return -1;
  }
  try {
    // The whole text is formatted before anything is written, so a refused format leaves the
    // stream untouched.
    std::u16string text;
    if (!platform::crt::FormatWideToString(text, format, args)) return -1;
    return WriteUtf8(stream, text);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int fwprintf(FILE* stream, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vfwprintf(stream, format, args);
  va_end(args);
  return n;
}

int wprintf(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vfwprintf(stdout, format, args);
  va_end(args);
  return n;
}

// Returns 0 on success, not the unit count that WriteUtf8 reports, and adds no line break.
int fputws(const WCHAR* s, FILE* stream) {
  if (!s || !stream) {
    errno = EINVAL;
    return -1;
  }
  try {
    return WriteUtf8(stream, s) < 0 ? -1 : 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}
