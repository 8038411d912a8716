// Text values of the machine's registry, for the host's own bookkeeping and reports.
#pragma once

#include <string>

#include <windows.h>

namespace host {

// A REG_SZ or REG_EXPAND_SZ value (unexpanded); empty when the key or value is missing or of
// another type. A null `value` reads the key's default value.
std::u16string ReadRegistryString(HKEY root, const char16_t* key, const char16_t* value);
// Creates the key if needed and stores a REG_SZ value.
bool WriteRegistryString(HKEY root, const char16_t* key, const char16_t* value, const std::u16string& text);

}  // namespace host
