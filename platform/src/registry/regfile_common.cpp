/*
 * Turns the textual form of a registry path into a predefined root and a subkey, and a registry
 * error code into an English sentence. Import and export both pass through here: they parse their
 * key paths with the first function and fill their error reports with the second. Neither function
 * keeps state or touches the store, so call order does not matter.
 */
#include "platform/src/registry/names.h"
#include "platform/src/registry/regfile_common.h"
#include "regfile.h"

namespace platform {
namespace {

struct RootName {
  std::u16string_view longName;
  std::u16string_view shortName;
  HKEY key;
};

// Both spellings are matched without regard to case, and an entry matches on either one.
const RootName kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM", HKEY_LOCAL_MACHINE}, {u"HKEY_CURRENT_USER", u"HKCU", HKEY_CURRENT_USER},
    {u"HKEY_CLASSES_ROOT", u"HKCR", HKEY_CLASSES_ROOT},   {u"HKEY_USERS", u"HKU", HKEY_USERS},
    {u"HKEY_CURRENT_CONFIG", u"HKCC", HKEY_CURRENT_CONFIG},
};

}  // namespace

std::optional<RegistryPath> ParseRegistryPath(std::u16string_view fullPath) {
  const size_t slash = fullPath.find(u'\\');
  // Without a backslash, find gives npos and substr takes the whole string, so a bare "HKLM" is a
  // valid path with an empty subkey.
  const std::u16string_view root = fullPath.substr(0, slash);
  for (const auto& r : kRoots) {
    if (platform::EqualsNoCase(root, r.longName) || platform::EqualsNoCase(root, r.shortName)) {
      // The long name is kept even when the caller wrote the short one: "hklm\Foo" yields
      // HKEY_LOCAL_MACHINE and "Foo". Export builds its key lines from this name.
      RegistryPath path{r.key, std::u16string(r.longName), {}};
      // The rest is copied unchecked; callers pass it to SplitPath to find empty or overlong
      // names.
      if (slash != std::u16string_view::npos) path.subkey = fullPath.substr(slash + 1);
      return path;
    }
  }
  return std::nullopt;
}

std::string RegistryErrorText(LONG error) {
  switch (error) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_BADKEY: return "The configuration registry key is invalid.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD: return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE: return "The configuration registry key could not be written.";
    case ERROR_REGISTRY_CORRUPT:
      return "One of the files containing the system's Registry data had to be recovered but it failed to recover.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_CHILD_MUST_BE_VOLATILE:
      return "Cannot create a stable subkey under a volatile parent key.";
    case ERROR_DATATYPE_MISMATCH: return "The data type of the value does not match the requested type.";
    case ERROR_UNSUPPORTED_TYPE: return "Data of this type is not supported.";
    // Other codes still give a non-empty text, in decimal: 1234 becomes "Error 1234."
    default: return "Error " + std::to_string(error) + ".";
  }
}

}  // namespace platform
