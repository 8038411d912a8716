#include "log_check.h"

#include <utf.h>
#include <windows.h>

#include "logging/common_log.h"
#include "module/module_ids.h"

namespace host {
namespace {

using WideString = std::basic_string<WCHAR>;

// Why the log file at `path` cannot be opened for writing; 0 when it can (or can be made).
DWORD LogFileError(const WideString& path) {
  HANDLE file =
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 0;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

// The file the module's log is configured to write, read as the module reads it.
WideString ConfiguredLogFile() {
  WideString folder;
  LONG level = 0;
  DWORD maxSize = 0;
  CCommonLog::ReadConfiguration(kLogName, kLogModuleName, folder, level, maxSize);
  return CCommonLog::LogFilePath(folder, kLogName);
}

}  // namespace

std::string DiagnosticLogFile() { return platform::ToUtf8(ConfiguredLogFile()); }

std::string DiagnosticLogOffReason() {
  if (!LogFileError(ConfiguredLogFile())) return {};
  const WideString fallback = CCommonLog::LogFilePath(CCommonLog::DefaultFolder(), kLogName);
  const DWORD error = LogFileError(fallback);
  if (!error) return {};  // the module falls back to the default file
  return "logging is off: " + platform::ToUtf8(fallback) + " cannot be written (error " + std::to_string(error) + ")";
}

}  // namespace host
