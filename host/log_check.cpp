#include "log_check.h"

#include <utf.h>
#include <windows.h>

#include "registry_text.h"

namespace host {
namespace {

constexpr char16_t kDefaultLog[] = u"C:\\WINDOWS\\system32\\wbem\\logs\\QXWBEMServer.log";

// Why the log file at `path` cannot be opened for writing; 0 when it can (or can be made).
DWORD LogFileError(const std::u16string& path) {
  HANDLE file =
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 0;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

}  // namespace

std::string DiagnosticLogFolder() {
  std::string folder = platform::ToUtf8(ReadRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", u"LogFolder"));
  if (folder.empty()) return "C:\\WINDOWS\\system32\\wbem\\logs\\";
  // As the module reads it: a backslash is appended unless the folder ends in one.
  if (folder.back() != '\\') folder += '\\';
  return folder;
}

std::string DiagnosticLogOffReason() {
  if (!LogFileError(platform::ToUtf16(DiagnosticLogFolder() + "QXWBEMServer.log"))) return {};
  const DWORD error = LogFileError(kDefaultLog);
  if (!error) return {};  // the module falls back to the default file
  return "logging is off: " + platform::ToUtf8(kDefaultLog) + " cannot be written (error " + std::to_string(error) + ")";
}

}  // namespace host
