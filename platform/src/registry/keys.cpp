/*
 * Turns an HKEY into a store, a key and a set of rights, and resolves backslash-separated paths
 * below that key. Ordinary handles are looked up in one process-wide, mutex-guarded table, while
 * predefined keys bypass the table and are mapped to a store root plus a path on each use. Callers
 * split a path first, then walk or create it inside a store session, so the lookups and creations
 * of one path share that session. Names travel as a pair: the spelling to keep and the folded form
 * used for lookup.
 */
#include "platform/src/registry/keys.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace platform::registry {
namespace {

// Open handles by value. Values are never reused, so a stale handle fails cleanly.
class HandleTable {
 public:
  static HandleTable& Instance() {
    static HandleTable* table = new HandleTable;  // never destroyed: handles may outlive statics
    return *table;
  }

  HKEY Add(OpenKey key) {
    std::lock_guard lock(mLock);
    // Steps of 4 from 0x1000 make the first handle 0x1004 and keep the low two bits clear.
    mNext += 4;
    mHandles.emplace(mNext, std::move(key));
    return reinterpret_cast<HKEY>(mNext);
  }
  std::optional<OpenKey> Find(HKEY key) {
    std::lock_guard lock(mLock);
    auto it = mHandles.find(reinterpret_cast<uintptr_t>(key));
    if (it == mHandles.end()) return std::nullopt;
    // Returns a copy, so the caller keeps its own reference to the store even if another thread
    // closes the handle meanwhile.
    return it->second;
  }
  bool Remove(HKEY key) {
    // Declared before the lock, hence destroyed after it: if this was the last reference, the
    // Store is torn down without blocking other handle calls.
    std::shared_ptr<Store> last;  // released outside the lock
    std::lock_guard lock(mLock);
    auto it = mHandles.find(reinterpret_cast<uintptr_t>(key));
    if (it == mHandles.end()) return false;
    last = std::move(it->second.store);
    mHandles.erase(it);
    return true;
  }

 private:
  // The lock is held across fork so the child cannot inherit a half-changed table or a mutex owned
  // by a thread it does not have. Parent and child each unlock their own copy.
  HandleTable() {
    pthread_atfork([] { Instance().mLock.lock(); }, [] { Instance().mLock.unlock(); },
                   [] { Instance().mLock.unlock(); });
  }

  std::mutex mLock;
  uintptr_t mNext = 0x1000;
  std::unordered_map<uintptr_t, OpenKey> mHandles;
};

// Maps the key to a root and path, then looks the path up with a read and writes only if a name is
// missing. The result has full rights and isRoot set.
Result<OpenKey> ResolvePredefined(HKEY key) {
  auto base = PredefinedBase(key);
  if (!base) return Failure{base.error()};
  const auto& names = base->path;
  auto store = Store::Current();
  if (!store) return Failure{store.error()};
  OpenKey open{*store, KeyRef{base->root, false}, KEY_ALL_ACCESS, true};
  if (names.empty()) return open;

  std::optional<KeyRef> found;
  LONG e = (*store)->Read([&](Session& s) -> LONG {
    auto walked = WalkPath(s, open.key, names);
    if (!walked) return walked.error();
    found = *walked;
    return ERROR_SUCCESS;
  });
  if (e) return Failure{e};
  if (!found) {
    // The view's key always exists; make it on first use.
    if ((*store)->readOnly()) return Failure{ERROR_FILE_NOT_FOUND};
    e = (*store)->Write([&](Session& s) -> LONG {
      // CreatePath walks again from the root, so names that appeared since the read are reused.
      auto created = CreatePath(s, open.key, names, false);
      if (!created) return created.error();
      found = created->key;
      return ERROR_SUCCESS;
    });
    if (e) return Failure{e};
  }
  open.key = *found;
  return open;
}

}  // namespace

// Pure mapping that does not touch the store. For uid 1000, HKEY_CURRENT_USER becomes the users
// root plus the single name S-1-22-1-1000.
Result<RootPath> PredefinedBase(HKEY key) {
  RootPath base{kLocalMachineId, {}};
  auto add = [&](std::initializer_list<std::u16string_view> names) {
    for (auto n : names) base.path.push_back(MakeName(n));
  };
  if (key == HKEY_LOCAL_MACHINE) {
  } else if (key == HKEY_USERS) {
    base.root = kUsersId;
  } else if (key == HKEY_CLASSES_ROOT) {
    add({u"SOFTWARE", u"Classes"});
  } else if (key == HKEY_CURRENT_USER) {
    base.root = kUsersId;
    add({CurrentUserSid()});
  } else if (key == HKEY_CURRENT_CONFIG) {
    add({u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"});
  } else {
    return Failure{ERROR_INVALID_HANDLE};
  }
  return base;
}

// A range test, so it also accepts values in between that PredefinedBase does not map, such as
// HKEY_PERFORMANCE_DATA. Those fail in ResolveHandle, yet closing them succeeds.
bool IsPredefined(HKEY key) {
  const auto v = reinterpret_cast<uintptr_t>(key);
  return v >= reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) && v <= reinterpret_cast<uintptr_t>(HKEY_CURRENT_CONFIG);
}

Result<OpenKey> ResolveHandle(HKEY key) {
  if (!key) return Failure{ERROR_INVALID_HANDLE};
  if (IsPredefined(key)) return ResolvePredefined(key);
  auto found = HandleTable::Instance().Find(key);
  if (!found) return Failure{ERROR_INVALID_HANDLE};
  return std::move(*found);
}

HKEY AddHandle(OpenKey key) { return HandleTable::Instance().Add(std::move(key)); }

LONG CloseHandle(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  return HandleTable::Instance().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Folding happens on the UTF-16 text, before encoding.
PathName MakeName(std::u16string_view name) { return PathName{ToWtf8(name), ToWtf8(platform::FoldCase(name))}; }

Result<std::vector<PathName>> SplitPath(std::u16string_view path) {
  std::vector<PathName> names;
  if (path.empty()) return names;
  if (path.front() == u'\\') return Failure{ERROR_BAD_PATHNAME};
  if (path.back() == u'\\') path.remove_suffix(1);
  size_t start = 0;
  // The bound is inclusive so that an empty last name is seen: "A\\" with two trailing backslashes
  // loses one, then start equals the size and the path is refused. After a normal last name, start
  // is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    const auto name = path.substr(start, end - start);
    if (name.empty()) return Failure{ERROR_BAD_PATHNAME};
    if (name.size() > kMaxKeyNameChars) return Failure{ERROR_INVALID_PARAMETER};
    names.push_back(MakeName(name));
    start = end + 1;
  }
  return names;
}

Result<std::optional<KeyRef>> WalkPath(Session& session, KeyRef base, const std::vector<PathName>& names) {
  KeyRef at = base;
  for (const auto& n : names) {
    auto child = session.FindChild(at.id, n.fold);
    if (!child) return Failure{child.error()};
    if (!*child) {
      // Only the base can be stale here; a deeper key was found a step earlier in this session.
      if (at.id == base.id) {
        auto exists = session.KeyExists(base.id);
        if (!exists) return Failure{exists.error()};
        if (!*exists) return Failure{ERROR_KEY_DELETED};
      }
      return std::optional<KeyRef>();
    }
    at = **child;
  }
  // With no names the loop looked nothing up, so the base's existence has to be checked
  // separately.
  if (names.empty()) {
    auto exists = session.KeyExists(base.id);
    if (!exists) return Failure{exists.error()};
    if (!*exists) return Failure{ERROR_KEY_DELETED};
  }
  return std::optional<KeyRef>(at);
}

Result<CreatedKey> CreatePath(Session& session, KeyRef base, const std::vector<PathName>& names, bool isVolatile) {
  auto exists = session.KeyExists(base.id);
  if (!exists) return Failure{exists.error()};
  if (!*exists) return Failure{ERROR_KEY_DELETED};
  CreatedKey result{base, false};
  for (const auto& n : names) {
    auto child = session.FindChild(result.key.id, n.fold);
    if (!child) return Failure{child.error()};
    if (*child) {
      result.key = **child;
      continue;
    }
    // Checked against the immediate parent, which may be the base, an existing key or one made in
    // the previous round.
    if (result.key.isVolatile && !isVolatile) return Failure{ERROR_CHILD_MUST_BE_VOLATILE};
    auto made = session.CreateChild(result.key.id, n.name, n.fold, isVolatile);
    if (!made) return Failure{made.error()};
    result.key = *made;
    // Set if at least one name was made, even when the leading names already existed.
    result.created = true;
  }
  return result;
}

// Generic bits are removed first and then replaced by the key rights they stand for.
// MAXIMUM_ALLOWED on a read-only store yields KEY_READ, so such an open is not refused for asking
// for write rights, whereas GENERIC_ALL is.
REGSAM NormalizeAccess(REGSAM requested, bool readOnlyStore) {
  REGSAM access = requested & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                MAXIMUM_ALLOWED);
  if (requested & GENERIC_READ) access |= KEY_READ;
  if (requested & GENERIC_WRITE) access |= KEY_WRITE;
  if (requested & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (requested & GENERIC_ALL) access |= KEY_ALL_ACCESS;
  if (requested & MAXIMUM_ALLOWED) access |= readOnlyStore ? KEY_READ : KEY_ALL_ACCESS;
  // Drops bits that are not key rights; SYNCHRONIZE is added to the mask because KEY_ALL_ACCESS
  // lacks it.
  return access & (KEY_ALL_ACCESS | SYNCHRONIZE);
}

std::u16string CurrentUserSid() {
  // Read on every call, so a change of effective user also changes what HKEY_CURRENT_USER resolves
  // to.
  const uid_t uid = geteuid();
  if (uid == 0) return u"S-1-5-18";
  const std::string text = "S-1-22-1-" + std::to_string(uid);
  return std::u16string(text.begin(), text.end());
}

}  // namespace platform::registry
