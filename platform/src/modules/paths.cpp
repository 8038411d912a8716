// Module file names: the machine's path mapping, with the loader's error for a path that
// leads nowhere.
#include "machine.h"
#include "platform/src/modules/loader.h"
#include "winerror.h"

namespace platform::modules {

std::string ModuleFileFromWindowsPath(std::u16string_view path, DWORD* error) {
  *error = 0;
  if (path.empty()) {
    *error = ERROR_MOD_NOT_FOUND;
    return {};
  }
  MappedPath mapped = TryMapWindowsPath(path);
  if (!mapped) {
    *error = mapped.error == ERROR_PATH_NOT_FOUND ? static_cast<DWORD>(ERROR_MOD_NOT_FOUND) : mapped.error;
    return {};
  }
  return std::move(mapped.path);
}

std::u16string WindowsPathOfFile(const std::string& posixPath) { return WindowsPathFromPosix(posixPath); }

}  // namespace platform::modules
