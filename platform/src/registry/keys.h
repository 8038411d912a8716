// Registry handles and paths: what an HKEY stands for, how a subkey path splits into names,
// and walking or creating a path inside one store session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/src/registry/names.h"
#include "platform/src/registry/result.h"
#include "platform/src/registry/store.h"
#include "winreg.h"

#ifndef ERROR_INTERNAL_ERROR
#define ERROR_INTERNAL_ERROR 1359L
#endif

namespace platform::registry {

// Rights that change the registry; a store opened read-only refuses handles that ask for them.
inline constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                       WRITE_OWNER;

struct OpenKey {
  std::shared_ptr<Store> store;
  KeyRef key;
  REGSAM access = 0;
  bool isRoot = false;  // a predefined key: never deleted, never closed
};

// One name of a path, as created and folded, both WTF-8.
struct PathName {
  std::string name;
  std::string fold;
};

// What an HKEY names: a handle from RegOpenKeyExW/RegCreateKeyExW or a predefined key.
// ERROR_INVALID_HANDLE for anything else.
Result<OpenKey> ResolveHandle(HKEY key);
HKEY AddHandle(OpenKey key);
LONG CloseHandle(HKEY key);

bool IsPredefined(HKEY key);

// A predefined key as a root of the store and the path below it (HKEY_CLASSES_ROOT is
// SOFTWARE\Classes below the machine root). ERROR_INVALID_HANDLE for other keys.
struct RootPath {
  KeyId root;
  std::vector<PathName> path;
};
Result<RootPath> PredefinedBase(HKEY key);

// Splits "A\B\C" into names. NULL or "" is the key itself (no names). A leading backslash or
// an empty name inside the path is ERROR_BAD_PATHNAME; a name longer than 255 characters is
// ERROR_INVALID_PARAMETER; one trailing backslash is ignored.
Result<std::vector<PathName>> SplitPath(std::u16string_view path);

PathName MakeName(std::u16string_view name);

// Walks names from base. nullopt when a name is missing. ERROR_KEY_DELETED when base is gone.
Result<std::optional<KeyRef>> WalkPath(Session& session, KeyRef base, const std::vector<PathName>& names);

struct CreatedKey {
  KeyRef key;
  bool created = false;
};
// Walks names from base, creating the missing ones (volatile if asked; below a volatile key
// only volatile keys may be created: ERROR_CHILD_MUST_BE_VOLATILE).
Result<CreatedKey> CreatePath(Session& session, KeyRef base, const std::vector<PathName>& names, bool isVolatile);

// REGSAM with generic rights and MAXIMUM_ALLOWED mapped to key rights, WOW64 bits dropped.
REGSAM NormalizeAccess(REGSAM requested, bool readOnlyStore);

// HKEY_CURRENT_USER's name below HKEY_USERS: the SID that stands for this process's user
// (S-1-5-18, LocalSystem, for root; S-1-22-1-<uid> for other users).
std::u16string CurrentUserSid();

// Runs fn and turns an escaping exception into a Win32 error: exported functions never throw.
template <class Fn>
LONG Barrier(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

}  // namespace platform::registry
