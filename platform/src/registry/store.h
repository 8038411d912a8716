// The registry store: one SQLite database per machine root (<root>/registry.db) in WAL mode,
// shared by every process of that machine. Keys are rows with a parent; values are rows of
// their key. One connection per process and root, used under the store's lock; a child
// process started with fork() opens its own connection on first use.
//
// Every change runs in one IMMEDIATE transaction, so a process killed in the middle of one
// leaves the store as it was before it. Lock waits give up after kBusyTimeoutMs with
// ERROR_BUSY.
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/src/registry/result.h"
#include "winnt.h"

namespace platform::registry {

using KeyId = int64_t;
inline constexpr KeyId kNoKey = 0;
// The two real roots; every other predefined key is a path below one of them.
inline constexpr KeyId kLocalMachineId = 1;
inline constexpr KeyId kUsersId = 2;

inline constexpr int kBusyTimeoutMs = 10000;

struct KeyRef {
  KeyId id = kNoKey;
  bool isVolatile = false;
};

struct StoredValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct NamedValue {
  std::string name;  // WTF-8, as created
  DWORD type = 0;
  std::vector<BYTE> data;
};

// A cached statement in use; reset when it goes.
class Use;

struct SubkeyEntry {
  KeyId id = kNoKey;
  std::string name;  // WTF-8, as created
  int64_t lastWrite = 0;  // FILETIME ticks
};

// The store's connection while one operation holds the store's lock. Names passed in are
// WTF-8; `fold` arguments are the folded (upper-case) form. Functions return the Win32 error
// (0 on success) or a Result.
class Session {
 public:
  explicit Session(sqlite3* db) : mDb(db) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<std::optional<KeyRef>> FindChild(KeyId parent, std::string_view fold);
  Result<KeyRef> CreateChild(KeyId parent, std::string_view name, std::string_view fold, bool isVolatile);
  Result<bool> KeyExists(KeyId key);
  Result<int64_t> CountSubkeys(KeyId key);
  // Deletes the key, its values and everything below it.
  LONG DeleteKey(KeyId key);
  // Deletes everything below the key and its values; the key stays.
  LONG DeleteContents(KeyId key);

  // ERROR_FILE_NOT_FOUND when the key has no such value.
  LONG GetValue(KeyId key, std::string_view fold, StoredValue* out);
  LONG SetValue(KeyId key, std::string_view name, std::string_view fold, DWORD type, const BYTE* data, size_t size);
  LONG DeleteValue(KeyId key, std::string_view fold);

  // Entries in the order of their folded names; nullopt past the end. Asking for the entry
  // after the one last returned for the key, with the store unchanged since, continues from it,
  // so a walk over n entries costs n steps, not n squared.
  Result<std::optional<SubkeyEntry>> SubkeyAt(KeyId key, int64_t index);
  Result<std::optional<NamedValue>> ValueAt(KeyId key, int64_t index);
  Result<std::vector<SubkeyEntry>> Subkeys(KeyId key);
  Result<std::vector<NamedValue>> Values(KeyId key);
  Result<int64_t> LastWrite(KeyId key);
  // The key's name as created (WTF-8).
  Result<std::string> KeyName(KeyId key);

  // Copies committed changes from the write-ahead log into the database file and syncs it.
  LONG Checkpoint();

  // Records a change of the key (its values or its list of subkeys) now.
  LONG Touch(KeyId key);

  // Win32 error for an SQLite result code of this session's connection.
  LONG ErrorFor(int sqliteCode, bool writing) const;

 private:
  // The statement cached in `slot`, prepared on first use; the connection's error when it cannot be.
  Result<Use> Prepare(int slot, const char* sql, bool writing = false);

  // Where the last enumeration of each key stopped, valid while nothing in the store changed.
  struct Cursor {
    int64_t index = -1;
    std::string fold;
  };
  using ChangeStamp = std::pair<int64_t, int64_t>;  // data_version, this connection's changes
  struct Cursors {
    ChangeStamp stamp{-1, -1};
    std::map<KeyId, Cursor> byKey;
  };
  static constexpr size_t kMaxCursors = 64;
  // The statement that reads the entry at an index and the one that reads the entry after a fold.
  struct EnumStatements {
    int atSlot;
    const char* at;
    int afterSlot;
    const char* after;
    int foldColumn;
  };
  // False (and the cursors dropped) when the store changed since the last call.
  Result<bool> Unchanged(Cursors& cursors);
  template <class Entry, class Read>
  Result<std::optional<Entry>> EntryAt(Cursors& cursors, KeyId key, int64_t index, EnumStatements sql, Read read);

  sqlite3* mDb;
  std::vector<sqlite3_stmt*> mStatements;
  Cursors mSubkeyCursors;
  Cursors mValueCursors;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store of the current machine root (platform::MachineRoot()), opened on first use.
  static Result<std::shared_ptr<Store>> Current();
  static Result<std::shared_ptr<Store>> ForRoot(const std::string& root);

  // True when the database could only be opened for reading.
  bool readOnly() const { return mReadOnly; }
  const std::string& path() const { return mPath; }

  // Runs fn(Session&) -> LONG inside one write transaction: committed when fn returns
  // ERROR_SUCCESS, rolled back otherwise (also when fn throws).
  template <class Fn>
  LONG Write(Fn&& fn) {
    return Run(Mode::Write, fn);
  }
  // Runs fn inside one read transaction, for reads that must see one state.
  template <class Fn>
  LONG Snapshot(Fn&& fn) {
    return Run(Mode::Snapshot, fn);
  }
  // Runs fn without a transaction around it (each statement is atomic on its own).
  template <class Fn>
  LONG Read(Fn&& fn) {
    return Run(Mode::Plain, fn);
  }

 private:
  enum class Mode { Plain, Snapshot, Write };
  friend class StoreRegistry;
  explicit Store(std::string path) : mPath(std::move(path)) {}

  template <class Fn>
  LONG Run(Mode mode, Fn& fn) {
    std::lock_guard lock(mLock);
    if (LONG e = Begin(mode)) return e;
    LONG result;
    try {
      result = fn(*mSession);
    } catch (...) {
      End(mode, false);
      throw;
    }
    const LONG ended = End(mode, result == 0);
    return result ? result : ended;
  }
  LONG Begin(Mode mode);
  LONG End(Mode mode, bool commit);
  LONG Connect();
  LONG ConnectAs(bool diskFull);
  void Disconnect();

  const std::string mPath;
  std::mutex mLock;
  sqlite3* mDb = nullptr;
  std::unique_ptr<Session> mSession;
  bool mReadOnly = false;
  bool mDiskFull = false;  // connected for reading only, for want of space
  unsigned mForkGeneration = 0;
};

// FILETIME ticks (100 ns since 1601) of the current time.
int64_t NowAsFileTime();

}  // namespace platform::registry
