#include "logging/wide_format.h"

namespace logging_detail {

namespace {

// Room a fresh text starts with: most lines fit, so they are formatted once.
constexpr size_t kFirstRoom = 160;

}  // namespace

bool AssignFormattedV(std::basic_string<WCHAR>& text, LPCWSTR format, va_list args) {
  text.clear();
  if (!format) return false;
  text.resize(text.capacity() > kFirstRoom ? text.capacity() : kFirstRoom);
  va_list attempt;
  va_copy(attempt, args);
  // -1 for a text longer than the room, and for a format the runtime refuses; both take the
  // measured path below, which tells them apart.
  const int fitted = _vsnwprintf(text.data(), text.size(), format, attempt);
  va_end(attempt);
  if (fitted >= 0) {
    text.resize(static_cast<size_t>(fitted));
    return true;
  }
  va_list counting;
  va_copy(counting, args);
  const int length = _vscwprintf(format, counting);
  va_end(counting);
  if (length < 0) return false;
  text.assign(static_cast<size_t>(length), 0);
  return vswprintf_s(text.data(), text.size() + 1, format, args) == length;
}

bool AssignFormatted(std::basic_string<WCHAR>& text, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const bool formatted = AssignFormattedV(text, format, args);
  va_end(args);
  return formatted;
}

std::basic_string<WCHAR> FormatWideV(LPCWSTR format, va_list args) {
  if (!format) return {};
  std::basic_string<WCHAR> text;
  if (!AssignFormattedV(text, format, args)) text.assign(format);
  return text;
}

std::basic_string<WCHAR> FormatWide(LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  std::basic_string<WCHAR> text = FormatWideV(format, args);
  va_end(args);
  return text;
}

}  // namespace logging_detail
