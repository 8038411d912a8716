#include "logging/wide_format.h"

namespace logging_detail {

std::basic_string<WCHAR> FormatWideV(LPCWSTR format, va_list args) {
  if (!format) return {};
  va_list counting;
  va_copy(counting, args);
  const int length = _vscwprintf(format, counting);
  va_end(counting);
  if (length < 0) return format;

  std::basic_string<WCHAR> text(static_cast<size_t>(length), 0);
  if (vswprintf_s(text.data(), text.size() + 1, format, args) != length) return format;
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
