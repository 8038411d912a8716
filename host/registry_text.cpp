/*
 * Reads and writes single text values of the registry; each call opens its own key, and failures
 * come back as an empty string or false.
 */
#include "registry_text.h"

#include <holders.h>

namespace host {

std::u16string ReadRegistryString(HKEY root, const char16_t* key, const char16_t* value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
  unique_hkey holder(opened);
  WCHAR data[2048];
  // Holds back one WCHAR so the terminator written below fits even when the stored text has none;
  // text over 2047 units fails the query and reads as empty.
  DWORD size = sizeof data - sizeof(WCHAR);
  DWORD type = 0;
  if (RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return {};
  }
  data[size / sizeof(WCHAR)] = 0;
  return data;
}

bool WriteRegistryString(HKEY root, const char16_t* key, const char16_t* value, const std::u16string& text) {
  HKEY opened = nullptr;
  if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr) != ERROR_SUCCESS) return false;
  unique_hkey holder(opened);
  return RegSetValueExW(opened, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

}  // namespace host
