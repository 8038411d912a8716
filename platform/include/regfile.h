// Registry trees as .reg text, the registry editor's format ("Windows Registry Editor Version
// 5.00"). Linux-facing API for the host's `reg` command and for tests; module code never
// includes this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "winreg.h"

#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif

namespace platform {

struct RegFileError {
  unsigned line = 0;  // 1-based line of the file; 0 when the problem is not about one line
  std::string message;
};

// Imports .reg text: UTF-16LE with a byte-order mark (as the registry editor writes it) or
// UTF-8 with or without one. All or nothing: when any line is wrong, or the store refuses a
// change, nothing is changed and `error` says which line and why. Returns ERROR_SUCCESS,
// ERROR_INVALID_DATA for text that is not a valid .reg file, or the registry's error.
LONG ImportRegText(std::string_view bytes, RegFileError* error);
// Reads a file and imports it; ERROR_FILE_NOT_FOUND (or another file error) when it cannot be read.
LONG ImportRegFile(const std::string& path, RegFileError* error);

// The .reg text of a key and everything below it, as the registry editor writes it (UTF-16LE
// with a byte-order mark, CR LF line ends, long hex lists wrapped). `keyPath` is a full path
// such as "HKEY_LOCAL_MACHINE\Software\Quexal" or "HKLM\Software\Quexal".
LONG ExportRegText(std::u16string_view keyPath, std::string* bytes, RegFileError* error);

// A full key path split at its root. Roots may be long (HKEY_LOCAL_MACHINE) or short (HKLM,
// HKCU, HKCR, HKU, HKCC), in any case.
struct RegistryPath {
  HKEY root = nullptr;
  std::u16string rootName;  // the long name, as .reg files spell it
  std::u16string subkey;    // may be empty
};
std::optional<RegistryPath> ParseRegistryPath(std::u16string_view fullPath);

// The platform's text for a registry error code, e.g. 2 "The system cannot find the file
// specified.", for messages to administrators.
std::string RegistryErrorText(LONG error);

}  // namespace platform
