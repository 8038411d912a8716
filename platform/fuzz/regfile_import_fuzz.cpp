// libFuzzer target for .reg import: any bytes, as a .reg file is read (UTF-16LE with a byte
// order mark, or UTF-8). A file that does not import changes nothing; one that creates
// HKEY_CURRENT_USER\Fuzz must come back the same through export and import again. The store
// lives under the machine root tools/fuzz gives each target (WMIHOST_ROOT).
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "regfile.h"

namespace {

constexpr const char16_t* kKey = u"Fuzz";
constexpr const char16_t* kKeyPath = u"HKEY_CURRENT_USER\\Fuzz";

[[noreturn]] void Abort(const char* what, const platform::RegFileError& error) {
  std::fprintf(stderr, "regfile_import_fuzz: %s (line %u: %s)\n", what, error.line, error.message.c_str());
  std::abort();
}

bool KeyExists() {
  HKEY key = nullptr;
  const LONG e = RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key);
  if (e == ERROR_SUCCESS) RegCloseKey(key);
  return e == ERROR_SUCCESS;
}

void Clean() {
  const LONG e = RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Clean();
  platform::RegFileError error;
  const LONG imported = platform::ImportRegText(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (imported != ERROR_SUCCESS) {
    if (error.message.empty()) Abort("a refused file has no message", error);
    if (KeyExists()) Abort("a refused file changed the registry", error);
    return 0;
  }
  if (!KeyExists()) return 0;

  std::string first;
  if (platform::ExportRegText(kKeyPath, &first, &error) != ERROR_SUCCESS) Abort("export failed", error);
  Clean();
  if (platform::ImportRegText(first, &error) != ERROR_SUCCESS) Abort("an exported file does not import", error);
  std::string second;
  if (platform::ExportRegText(kKeyPath, &second, &error) != ERROR_SUCCESS) Abort("second export failed", error);
  if (first != second) Abort("export, import and export again gave a different file", error);
  Clean();
  return 0;
}
