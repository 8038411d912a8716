// The exported Reg* functions: argument checks, rights, byte-size rules and ERROR_MORE_DATA,
// over the store's sessions.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/src/core/filetime.h"
#include "platform/src/registry/keys.h"
#include "winreg.h"

// The process environment, searched by FindEnvironment when REG_EXPAND_SZ text is expanded.
extern char** environ;

using namespace platform::registry;
using platform::Failure;
using platform::Result;

namespace {

// Every requested bit must be present; holding some of them is not enough.
LONG Require(const OpenKey& key, REGSAM rights) {
  return (key.access & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Opens hKey\sub for an operation inside this file, without a handle.
Result<OpenKey> OpenSubkey(HKEY hKey, LPCWSTR sub, REGSAM rights) {
  auto base = ResolveHandle(hKey);
  if (!base) return base;
  auto names = SplitPath(WideView(sub));
  if (!names) return Failure{names.error()};
  // An empty path keeps the caller's handle with the rights it was opened with, whereas a subkey
  // found below is given the requested rights. Callers must therefore still run Require on the
  // result.
  if (names->empty()) return base;
  std::optional<KeyRef> found;
  LONG e = base->store->Read([&](Session& s) -> LONG {
    auto walked = WalkPath(s, base->key, *names);
    if (!walked) return walked.error();
    found = *walked;
    return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (e) return Failure{e};
  // The same rule RegOpenKeyExW applies to handles on a read-only store.
  if (base->store->readOnly() && (rights & kWriteRights)) return Failure{ERROR_ACCESS_DENIED};
  return OpenKey{base->store, *found, rights, false};
}

// ERROR_KEY_DELETED when the key is gone, else `missing`.
LONG MissingOr(Session& s, KeyId key, LONG missing) {
  // Call it in the session where the lookup failed, so both answers describe the same state.
  auto exists = s.KeyExists(key);
  if (!exists) return exists.error();
  return *exists ? missing : ERROR_KEY_DELETED;
}

// The byte-size protocol of the value functions: the size is always reported; the data is
// copied only when a buffer is given and it has room (else ERROR_MORE_DATA).
LONG CopyData(const std::vector<BYTE>& data, void* out, DWORD* size) {
  if (!size) return ERROR_SUCCESS;
  // The capacity must be saved before the size is overwritten. With room for 2 bytes and 4 bytes
  // of data, the caller gets size 4, ERROR_MORE_DATA and an untouched buffer.
  const DWORD room = *size;
  *size = static_cast<DWORD>(data.size());
  if (!out) return ERROR_SUCCESS;
  if (room < data.size()) return ERROR_MORE_DATA;
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return ERROR_SUCCESS;
}

// The subkey or value at `index` of an open key that grants `right`, read in one snapshot;
// ERROR_NO_MORE_ITEMS past the end.
template <class Entry>
LONG EntryAt(HKEY hKey, REGSAM right, Result<std::optional<Entry>> (Session::*at)(KeyId, int64_t), DWORD index,
             std::optional<Entry>& entry) {
  // The member pointer selects what is listed: RegEnumKeyExW passes SubkeyAt and RegEnumValueW
  // passes ValueAt. On success entry is set, so callers can dereference it.
  auto key = ResolveHandle(hKey);
  if (!key) return key.error();
  if (LONG e = Require(*key, right)) return e;
  return key->store->Snapshot([&](Session& s) -> LONG {
    auto found = (s.*at)(key->key.id, index);
    if (!found) return found.error();
    entry = std::move(*found);
    // No entry means either the end of the list or a deleted key, and MissingOr tells the two
    // apart.
    return entry ? ERROR_SUCCESS : MissingOr(s, key->key.id, ERROR_NO_MORE_ITEMS);
  });
}

LONG ReadValue(const OpenKey& key, LPCWSTR name, StoredValue* out) {
  // Lookup goes by the folded name, so case does not matter. A null name is treated as the empty
  // name.
  const std::string fold = ToWtf8(platform::FoldCase(WideView(name)));
  return key.store->Read([&](Session& s) -> LONG {
    const LONG e = s.GetValue(key.key.id, fold, out);
    return e == ERROR_FILE_NOT_FOUND ? MissingOr(s, key.key.id, e) : e;
  });
}

void StoreTime(int64_t ticks, PFILETIME out) {
  if (out) *out = platform::FileTimeFromTicks(ticks);
}

// Copies a WTF-8 name into a caller's buffer of *chars characters (terminator included).
// On success *chars is the length without the terminator.
LONG CopyName(const std::string& name, LPWSTR out, LPDWORD chars) {
  const std::u16string wide = FromWtf8(name);
  // "Run" needs room for 4 characters and reports 3. When the buffer is too small, neither it nor
  // *chars is changed.
  if (wide.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::memcpy(out, wide.data(), wide.size() * sizeof(WCHAR));
  out[wide.size()] = 0;
  *chars = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

// The RRF_RT_* bit that accepts a value type; 0 for types only RRF_RT_ANY accepts.
DWORD TypeFilterBit(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

// Linear search in which the first match wins. Entries whose name differs in WTF-8 byte length are
// skipped before any decoding, and names are then compared without regard to case.
std::optional<std::u16string> FindEnvironment(std::u16string_view name) {
  const std::string narrow = ToWtf8(name);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || static_cast<size_t>(eq - *e) != narrow.size()) continue;
    if (platform::EqualsNoCase(FromWtf8(std::string_view(*e, eq - *e)), name)) return FromWtf8(eq + 1);
  }
  return std::nullopt;
}

// %NAME% replaced by the environment variable NAME; unknown names stay as written.
std::u16string ExpandEnvironment(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == u'%') {
      const size_t close = text.find(u'%', i + 1);
      // Requires at least one character between the signs. "%%" fails this, so its first sign is
      // copied and the second may still open a name.
      if (close != std::u16string_view::npos && close > i + 1) {
        if (auto value = FindEnvironment(text.substr(i + 1, close - i - 1))) {
          out += *value;
          i = close + 1;
          continue;
        }
        // The closing sign is not consumed, because it may open the next name: in "%X%HOME%" with
        // X unknown, "%X" is copied and "%HOME%" is then expanded.
        out += text.substr(i, close - i);
        i = close;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Copies whole characters only, so an odd last byte would be dropped; NormalizeString pads the
// data first. Copying also avoids reading 16-bit units from byte storage.
std::u16string BytesToWide(const std::vector<BYTE>& data) {
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

// String data as RegGetValueW returns it: whole characters, terminated (twice for
// REG_MULTI_SZ), REG_EXPAND_SZ expanded unless the caller asked not to.
void NormalizeString(StoredValue& v, bool expand) {
  // Completes a half character with a zero high byte: 41 00 42 becomes "AB".
  if (v.data.size() % 2) v.data.push_back(0);
  std::u16string text = BytesToWide(v.data);
  if (v.type == REG_MULTI_SZ) {
    // The first test ends the last string and the second ends the list, so both "a" and "a\0" come
    // out as "a\0\0". Empty data gains two terminators here and loses one below.
    if (text.empty() || text.back() != 0) text.push_back(0);
    if (text.size() < 2 || text[text.size() - 2] != 0) text.push_back(0);
    if (text.size() == 2 && text[0] == 0) text.pop_back();  // the empty list is one terminator
  } else {
    // Text after the first NUL is dropped before expansion, and exactly one terminator is added at
    // the end.
    if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
    if (expand && v.type == REG_EXPAND_SZ) {
      text = ExpandEnvironment(text);
      // Once expanded, the value is reported as REG_SZ, which is also the type the caller's filter
      // is matched against.
      v.type = REG_SZ;
    }
    text.push_back(0);
  }
  v.data.assign(reinterpret_cast<const BYTE*>(text.data()), reinterpret_cast<const BYTE*>(text.data() + text.size()));
}

// Works in a fixed order: check the flags, read the value, normalise strings, then test type and
// size. The size reported is thus that of the normalised data, not of the stored bytes.
LONG GetValueChecked(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
  const DWORD filter = dwFlags & RRF_RT_ANY;
  if (!filter || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
  // Expansion changes the type to REG_SZ, so a filter that accepts only REG_EXPAND_SZ could never
  // match without RRF_NOEXPAND.
  if (filter == RRF_RT_REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) return ERROR_INVALID_PARAMETER;
  auto key = OpenSubkey(hkey, lpSubKey, KEY_QUERY_VALUE);
  if (!key) return key.error();
  if (LONG e = Require(*key, KEY_QUERY_VALUE)) return e;
  StoredValue v;
  if (LONG e = ReadValue(*key, lpValue, &v)) return e;

  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ)
    NormalizeString(v, !(dwFlags & RRF_NOEXPAND));
  const DWORD bit = TypeFilterBit(v.type);
  // A type without a filter bit gives 0 here and so passes only with RRF_RT_ANY.
  if (filter != RRF_RT_ANY && !(filter & bit)) return ERROR_UNSUPPORTED_TYPE;
  // RRF_RT_DWORD accepts REG_BINARY as well as REG_DWORD, so the size is checked for both: 4
  // binary bytes pass and 3 do not. RRF_RT_ANY skips the check.
  if ((v.type == REG_DWORD || filter == RRF_RT_DWORD) && v.data.size() != 4 && filter != RRF_RT_ANY)
    return ERROR_DATATYPE_MISMATCH;
  if ((v.type == REG_QWORD || filter == RRF_RT_QWORD) && v.data.size() != 8 && filter != RRF_RT_ANY)
    return ERROR_DATATYPE_MISMATCH;

  // Written before the copy, so the caller learns the type even when the result is
  // ERROR_MORE_DATA.
  if (pdwType) *pdwType = v.type;
  return CopyData(v.data, pvData, pcbData);
}

}  // namespace

extern "C" {

// Finds the key in a read session, then issues a handle carrying the normalised rights. Later
// calls test those stored rights through Require. An empty or null subkey yields a new handle to
// the same key.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return Barrier([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    auto base = ResolveHandle(hKey);
    if (!base) return base.error();
    auto names = SplitPath(WideView(lpSubKey));
    if (!names) return names.error();
    std::optional<KeyRef> found;
    LONG e = base->store->Read([&](Session& s) -> LONG {
      auto walked = WalkPath(s, base->key, *names);
      if (!walked) return walked.error();
      found = *walked;
      return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (e) return e;
    // Normalised before the read-only test, because generic bits would not show up in
    // kWriteRights.
    const REGSAM access = NormalizeAccess(samDesired, base->store->readOnly());
    if (base->store->readOnly() && (access & kWriteRights)) return ERROR_ACCESS_DENIED;
    *phkResult = AddHandle(OpenKey{base->store, *found, access, false});
    return ERROR_SUCCESS;
  });
}

// Tries a read first and takes a write session only when the key is missing, so opening an
// existing key needs neither KEY_CREATE_SUB_KEY nor a write.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return Barrier([&]() -> LONG {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Of the accepted options only REG_OPTION_VOLATILE has an effect below, and only on keys that
    // get created.
    if (dwOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK))
      return ERROR_INVALID_PARAMETER;  // symbolic links are not supported
    auto base = ResolveHandle(hKey);
    if (!base) return base.error();
    auto names = SplitPath(WideView(lpSubKey));
    if (!names) return names.error();
    const bool isVolatile = dwOptions & REG_OPTION_VOLATILE;

    std::optional<KeyRef> existing;
    LONG e = base->store->Read([&](Session& s) -> LONG {
      auto walked = WalkPath(s, base->key, *names);
      if (!walked) return walked.error();
      existing = *walked;
      return ERROR_SUCCESS;
    });
    if (e) return e;
    const REGSAM access = NormalizeAccess(samDesired, base->store->readOnly());
    // Refused before anything is created, so a denied request leaves no new key behind.
    if (base->store->readOnly() && (access & kWriteRights)) return ERROR_ACCESS_DENIED;

    // For an existing key this is already the final answer, with created false; the placeholder
    // KeyRef is replaced by the write below.
    CreatedKey made{existing.value_or(KeyRef{}), false};
    if (!existing) {
      if (LONG denied = Require(*base, KEY_CREATE_SUB_KEY)) return denied;
      e = base->store->Write([&](Session& s) -> LONG {
        // Walks the path again inside the write session. If another caller created the key after
        // the read, it is opened and reported as existing.
        auto created = CreatePath(s, base->key, *names, isVolatile);
        if (!created) return created.error();
        made = *created;
        return ERROR_SUCCESS;
      });
      if (e) return e;
    }
    *phkResult = AddHandle(OpenKey{base->store, made.key, access, false});
    if (lpdwDisposition) *lpdwDisposition = made.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  return Barrier([&]() -> LONG { return CloseHandle(hKey); });
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  return Barrier([&]() -> LONG {
    auto key = ResolveHandle(hKey);
    if (!key) return key.error();
    // Checkpoint is called on a session, and Read supplies one without starting a write.
    return key->store->Read([&](Session& s) -> LONG { return s.Checkpoint(); });
  });
}

// Returns the stored bytes as they are: unlike RegGetValueW, it adds no terminator and expands
// nothing. A null lpData with a size pointer is a query for the size.
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  return Barrier([&]() -> LONG {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    auto key = ResolveHandle(hKey);
    if (!key) return key.error();
    if (LONG e = Require(*key, KEY_QUERY_VALUE)) return e;
    StoredValue v;
    if (LONG e = ReadValue(*key, lpValueName, &v)) return e;
    if (lpType) *lpType = v.type;
    return CopyData(v.data, lpData, lpcbData);
  });
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
  // Saved up front because CopyData replaces *pcbData with the value's size, which can exceed the
  // buffer. Clearing by the new size would then write past its end.
  const DWORD room = pcbData ? *pcbData : 0;
  const LONG e = Barrier(
      [&]() -> LONG { return GetValueChecked(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData); });
  // Applies to every error, ERROR_MORE_DATA included. It runs outside the Barrier, so a caught
  // exception also leads here.
  if (e && (dwFlags & RRF_ZEROONFAILURE) && pvData && room) std::memset(pvData, 0, room);
  return e;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  return Barrier([&]() -> LONG {
    // A null pointer is accepted only together with a zero length, which stores an empty value.
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    const auto name = WideView(lpValueName);
    // Counted in UTF-16 units before conversion, as the WTF-8 form may be longer.
    if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    auto key = ResolveHandle(hKey);
    if (!key) return key.error();
    if (LONG e = Require(*key, KEY_SET_VALUE)) return e;
    const PathName n = MakeName(name);
    return key->store->Write([&](Session& s) -> LONG {
      // Checked in the same write session as the SetValue, so that no value is stored for a key
      // that is already gone.
      auto exists = s.KeyExists(key->key.id);
      if (!exists) return exists.error();
      if (!*exists) return ERROR_KEY_DELETED;
      return s.SetValue(key->key.id, n.name, n.fold, dwType, lpData, cbData);
    });
  });
}

// Combines RegCreateKeyExW, RegSetValueExW and RegCloseKey, so a missing subkey is created along
// the way.
LSTATUS WINAPI RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                               DWORD cbData) {
  return Barrier([&]() -> LONG {
    HKEY sub = nullptr;
    // RegCreateKeyExW rejects a null subkey, so null becomes the empty path, meaning hKey itself.
    // The temporary handle asks for KEY_SET_VALUE only.
    if (LONG e = RegCreateKeyExW(hKey, lpSubKey ? lpSubKey : u"", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub,
                                 nullptr))
      return e;
    const LONG e = RegSetValueExW(sub, lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
    // Closed whether or not the set worked, while the result of the set is what gets returned.
    RegCloseKey(sub);
    return e;
  });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Barrier([&]() -> LONG {
    auto key = ResolveHandle(hKey);
    if (!key) return key.error();
    if (LONG e = Require(*key, KEY_SET_VALUE)) return e;
    const std::string fold = ToWtf8(platform::FoldCase(WideView(lpValueName)));
    return key->store->Write([&](Session& s) -> LONG {
      const LONG e = s.DeleteValue(key->key.id, fold);
      // A missing value stays ERROR_FILE_NOT_FOUND unless the key itself has been deleted.
      return e == ERROR_FILE_NOT_FOUND ? MissingOr(s, key->key.id, e) : e;
    });
  });
}

// Opens the subkey with just the right that RegDeleteValueW requires. A missing subkey is an error
// here and is not created.
LSTATUS WINAPI RegDeleteKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName) {
  return Barrier([&]() -> LONG {
    HKEY sub = nullptr;
    if (LONG e = RegOpenKeyExW(hKey, lpSubKey, 0, KEY_SET_VALUE, &sub)) return e;
    const LONG e = RegDeleteValueW(sub, lpValueName);
    RegCloseKey(sub);
    return e;
  });
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
  return Barrier([&]() -> LONG {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    auto base = ResolveHandle(hKey);
    if (!base) return base.error();
    auto names = SplitPath(WideView(lpSubKey));
    if (!names) return names.error();
    // An empty path names hKey itself, and a predefined key may not be deleted.
    if (names->empty() && base->isRoot) return ERROR_ACCESS_DENIED;
    return base->store->Write([&](Session& s) -> LONG {
      auto walked = WalkPath(s, base->key, *names);
      if (!walked) return walked.error();
      if (!*walked) return ERROR_FILE_NOT_FOUND;
      const KeyId target = (*walked)->id;
      // Opening a predefined key with an empty path gives a handle without isRoot, so the two
      // store roots are also recognised by id.
      if (target == kLocalMachineId || target == kUsersId) return ERROR_ACCESS_DENIED;
      // Counted in the same write session as the deletion, so the count still holds when the key
      // is removed.
      auto subkeys = s.CountSubkeys(target);
      if (!subkeys) return subkeys.error();
      if (*subkeys) return ERROR_ACCESS_DENIED;  // only a key without subkeys goes
      return s.DeleteKey(target);
    });
  });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return Barrier([&]() -> LONG {
    auto base = ResolveHandle(hKey);
    if (!base) return base.error();
    // True for a null or empty subkey. hKey then loses its contents but stays itself; with a
    // subkey named, that key goes too.
    const bool below = WideView(lpSubKey).empty();
    // KEY_SET_VALUE is added only when hKey's own values are among what is deleted.
    if (LONG e = Require(*base, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | (below ? KEY_SET_VALUE : 0)))
      return e;
    auto names = SplitPath(WideView(lpSubKey));
    if (!names) return names.error();
    return base->store->Write([&](Session& s) -> LONG {
      auto walked = WalkPath(s, base->key, *names);
      if (!walked) return walked.error();
      if (!*walked) return ERROR_FILE_NOT_FOUND;
      const KeyId target = (*walked)->id;
      // Returns before the root check, since emptying a root does not remove it.
      if (below) return s.DeleteContents(target);
      if (target == kLocalMachineId || target == kUsersId) return ERROR_ACCESS_DENIED;
      return s.DeleteKey(target);
    });
  });
}

// Callers raise dwIndex from 0 until ERROR_NO_MORE_ITEMS. Each call resolves the handle and reads
// its entry afresh.
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return Barrier([&]() -> LONG {
    if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
    std::optional<SubkeyEntry> entry;
    if (LONG e = EntryAt(hKey, KEY_ENUMERATE_SUB_KEYS, &Session::SubkeyAt, dwIndex, entry)) return e;
    if (LONG copied = CopyName(entry->name, lpName, lpcchName)) return copied;
    // Key classes are always reported as empty; a class buffer needs room for the terminator
    // alone.
    if (lpClass && lpcchClass) {
      if (*lpcchClass < 1) return ERROR_MORE_DATA;
      lpClass[0] = 0;
    }
    if (lpcchClass) *lpcchClass = 0;
    StoreTime(entry->lastWrite, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Barrier([&]() -> LONG {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::optional<NamedValue> entry;
    if (LONG e = EntryAt(hKey, KEY_QUERY_VALUE, &Session::ValueAt, dwIndex, entry)) return e;
    // The name is copied before the data. If only the data buffer is too small, the name, its
    // length and the type are already written, and *lpcchValueName must be reset before retrying.
    if (LONG copied = CopyName(entry->name, lpValueName, lpcchValueName)) return copied;
    if (lpType) *lpType = entry->type;
    return CopyData(entry->data, lpData, lpcbData);
  });
}

// Each output pointer is optional. Counts and maximum lengths are computed here from full lists of
// subkeys and values, so the cost grows with the size of the key.
LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  return Barrier([&]() -> LONG {
    if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    auto key = ResolveHandle(hKey);
    if (!key) return key.error();
    if (LONG e = Require(*key, KEY_QUERY_VALUE)) return e;
    std::vector<SubkeyEntry> subkeys;
    std::vector<NamedValue> values;
    int64_t written = 0;
    // One snapshot covers the time, the subkeys and the values, so the figures belong to the same
    // state of the key.
    LONG e = key->store->Snapshot([&](Session& s) -> LONG {
      auto w = s.LastWrite(key->key.id);
      if (!w) return w.error();
      written = *w;
      auto k = s.Subkeys(key->key.id);
      if (!k) return k.error();
      subkeys = std::move(*k);
      auto v = s.Values(key->key.id);
      if (!v) return v.error();
      values = std::move(*v);
      return ERROR_SUCCESS;
    });
    if (e) return e;
    if (lpClass) {
      // Checked before the other outputs are filled in, so this failure leaves them untouched.
      if (*lpcchClass < 1) return ERROR_MORE_DATA;
      lpClass[0] = 0;
    }
    if (lpcchClass) *lpcchClass = 0;
    size_t maxSubkey = 0, maxName = 0, maxData = 0;
    // Name lengths are in UTF-16 units without a terminator, so a caller sizing a buffer adds 1.
    // The longest data is in bytes. An empty list leaves the maximum at 0.
    for (const auto& k : subkeys) maxSubkey = std::max(maxSubkey, Utf16Length(k.name));
    for (const auto& v : values) {
      maxName = std::max(maxName, Utf16Length(v.name));
      maxData = std::max(maxData, v.data.size());
    }
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(subkeys.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(maxSubkey);
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(maxName);
    if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(maxData);
    // Security descriptors are not computed here, and the size is always given as 0.
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    StoreTime(written, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
