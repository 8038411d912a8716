/*
 * Reads string and DWORD values from an open registry key, and reshapes paths for use in object
 * names. Each reader collects the value in locals and assigns `out` as its last step, so a default
 * the caller put there survives a refusal. ToUpper and WithoutBackslashes touch no registry;
 * CServerLog::Init chains them to name its semaphore after the log path.
 */
#include "logging/registry_value.h"

#include <algorithm>
#include <vector>

namespace logging_detail {

LONG ReadRegistryString(HKEY key, LPCWSTR name, Termination termination, WideString& out) {
  // The value may change between the size query and the read; ask again while it grows.
  DWORD type = REG_NONE;
  DWORD size = 0;
  LONG status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  std::vector<BYTE> data;
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
    data.resize(size);
    status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    if (status == ERROR_SUCCESS) break;
  }
  if (status != ERROR_SUCCESS) return status;
  // The last read may have met a value replaced by one of another type, after the check inside the
  // loop.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;

  // `size` comes from the last read and is below data.size() if the value shrank meanwhile.
  const size_t units = size / sizeof(WCHAR);
  if (size % sizeof(WCHAR) != 0) return ERROR_INVALID_PARAMETER;
  WideString text(units, 0);
  std::copy(data.begin(), data.begin() + units * sizeof(WCHAR), reinterpret_cast<BYTE*>(text.data()));
  const size_t end = text.find(WCHAR(0));
  if (end == WideString::npos && termination == Termination::Required) return ERROR_INVALID_PARAMETER;
  if (end != WideString::npos) text.resize(end);
  out = std::move(text);
  return ERROR_SUCCESS;
}

LONG ReadRegistryDword(HKEY key, LPCWSTR name, DWORD& out) {
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof(value);
  LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // The value is longer than four bytes, as a REG_QWORD is; it is refused like a wrong type.
  if (status == ERROR_MORE_DATA) return ERROR_INVALID_PARAMETER;
  if (status != ERROR_SUCCESS) return status;
  if (type != REG_DWORD || size != sizeof(value)) return ERROR_INVALID_PARAMETER;
  out = value;
  return ERROR_SUCCESS;
}

WideString ToUpper(WideString text) {
  for (WCHAR& c : text) c = towupper(c);
  return text;
}

WideString WithoutBackslashes(const WideString& text) {
  WideString result;
  result.reserve(text.size());
  for (WCHAR c : text)
    if (c != TEXT('\\')) result.push_back(c);
  return result;
}

}  // namespace logging_detail
