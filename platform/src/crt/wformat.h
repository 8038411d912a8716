// The one wide printf engine behind every formatting function of the platform.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "winnt.h"

namespace platform::crt {

// Formats into buffer (capacity `capacity` units, no terminator written; buffer may be NULL
// when capacity is 0). Returns the length of the complete output, of which the first
// min(length, capacity) units were stored, or -1 with errno EINVAL for a format it refuses
// (%n, an unknown conversion, a NULL format) or EOVERFLOW past INT_MAX units.
ptrdiff_t FormatWide(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list* args);

// The complete output as a string; throws std::bad_alloc. Returns false for a refused format.
bool FormatWideToString(std::u16string& out, const WCHAR* format, va_list args);

}  // namespace platform::crt
