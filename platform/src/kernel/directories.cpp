// The Windows and system folders of this machine.
#include <string_view>

#include "machine.h"
#include "platform/src/kernel/errors.h"
#include "sysinfoapi.h"

namespace {

// Length without the terminator when it fits, else the size needed with it.
UINT CopyDirectory(std::u16string_view directory, LPWSTR buffer, UINT size) {
  const UINT length = static_cast<UINT>(directory.size());
  if (!buffer || size < length + 1) return length + 1;
  directory.copy(buffer, length);
  buffer[length] = 0;
  return length;
}

}  // namespace

extern "C" {

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return CopyDirectory(platform::kWindowsDirectory, lpBuffer, uSize);
}

UINT WINAPI GetSystemWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return CopyDirectory(platform::kWindowsDirectory, lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return CopyDirectory(platform::kSystemDirectory, lpBuffer, uSize);
}

}  // extern "C"
