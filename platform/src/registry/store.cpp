#include "platform/src/registry/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "machine.h"
#include "file_lock.h"
#include "platform/src/core/filetime.h"
#include "platform/src/registry/names.h"
#include "winerror.h"

namespace platform::registry {
namespace {

// Bumped in every child process created with fork(): a connection opened under another
// generation belongs to the parent and must not be used here.
std::atomic<unsigned> g_forkGeneration{0};

// 2: value data moved out of the index rows (see kMigrations).
constexpr int kSchemaVersion = 2;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  boot TEXT,
  written INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  fold TEXT NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
CREATE TABLE IF NOT EXISTS meta(
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL);
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES
  (1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),
  (2, NULL, 'HKEY_USERS', 'HKEY_USERS');
)sql";

// Version 1 kept values in a WITHOUT ROWID table: its b-tree holds whole rows, data and all, in
// interior pages too, so with a value of megabytes every look-up of any value and every listing
// read and copied those megabytes. Values are now rows of a rowid table: look-ups go through the
// small (key, fold) index and read only the rows they return.
constexpr const char* kMigrations[] = {
    nullptr,  // version 0 is a new store: the schema below makes it
    R"sql(
CREATE TABLE vals_v2(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  fold TEXT NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
INSERT INTO vals_v2(key, fold, name, type, data) SELECT key, fold, name, type, data FROM vals;
DROP TABLE vals;
ALTER TABLE vals_v2 RENAME TO vals;
)sql",
};

// Volatile keys carry the boot they were created in; a key of an earlier boot is gone.
const std::string& CurrentBootId() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line.empty() ? std::string("unknown-boot") : line;
  }();
  return id;
}

enum Slot {
  kFindChild,
  kCreateChild,
  kKeyExists,
  kCountSubkeys,
  kDeleteKey,
  kDeleteChildKeys,
  kDeleteValues,
  kGetValue,
  kSetValue,
  kDeleteValue,
  kSubkeyAt,
  kSubkeyAfter,
  kValueAt,
  kValueAfter,
  kDataVersion,
  kSubkeys,
  kValues,
  kLastWrite,
  kTouch,
  kKeyName,
  kSlotCount
};

// One statement run to its end: SQLITE_OK, or the error.
int RunStatement(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind,
                 const std::function<void(sqlite3_stmt*)>& row = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return rc;
  if (bind) bind(stmt);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    if (row) row(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return p ? std::string(p, sqlite3_column_bytes(stmt, col)) : std::string();
}

void BindText(sqlite3_stmt* stmt, int i, const std::string& text) {
  sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string Refolded(const std::string& name) { return ToWtf8(platform::FoldCase(FromWtf8(name))); }

// Names are found by their fold. A store folded under another table (an earlier build, older
// Unicode data) is folded again from the names it keeps, in two passes so that no row trips
// over a fold another row is about to give up. While between passes a fold starts with the
// byte FF, which no UTF-8 text holds. When the new rule makes two names of one key equal, the
// first (in creation order) takes the fold; the other keeps its FF form: no look-up reaches
// it, but enumeration and export still show it, so nothing is lost.
int RefoldNames(sqlite3* db) {
  const int64_t version = platform::FoldCaseVersion();
  int64_t stored = -1;
  int rc = RunStatement(db, "SELECT value FROM meta WHERE name = 'fold'", nullptr,
                        [&](sqlite3_stmt* q) { stored = sqlite3_column_int64(q, 0); });
  if (rc != SQLITE_OK || stored == version) return rc;

  std::vector<std::pair<int64_t, std::string>> keys;
  rc = RunStatement(db, "SELECT id, name FROM keys ORDER BY id", nullptr, [&](sqlite3_stmt* q) {
    keys.emplace_back(sqlite3_column_int64(q, 0), ColumnText(q, 1));
  });
  if (rc == SQLITE_OK) rc = RunStatement(db, "UPDATE keys SET fold = CAST(X'FF' AS TEXT) || id", nullptr);
  for (size_t i = 0; rc == SQLITE_OK && i < keys.size(); ++i) {
    rc = RunStatement(db, "UPDATE OR IGNORE keys SET fold = ?1 WHERE id = ?2", [&](sqlite3_stmt* q) {
      BindText(q, 1, Refolded(keys[i].second));
      sqlite3_bind_int64(q, 2, keys[i].first);
    });
  }

  struct Value {
    int64_t key;
    std::string fold, name;
  };
  std::vector<Value> values;
  if (rc == SQLITE_OK)
    rc = RunStatement(db, "SELECT key, fold, name FROM vals ORDER BY key, fold", nullptr, [&](sqlite3_stmt* q) {
      values.push_back({sqlite3_column_int64(q, 0), ColumnText(q, 1), ColumnText(q, 2)});
    });
  if (rc == SQLITE_OK) rc = RunStatement(db, "UPDATE vals SET fold = CAST(X'FF' AS TEXT) || fold", nullptr);
  for (size_t i = 0; rc == SQLITE_OK && i < values.size(); ++i) {
    rc = RunStatement(db, "UPDATE OR IGNORE vals SET fold = ?1 WHERE key = ?2 AND fold = CAST(X'FF' AS TEXT) || ?3",
                      [&](sqlite3_stmt* q) {
                        BindText(q, 1, Refolded(values[i].name));
                        sqlite3_bind_int64(q, 2, values[i].key);
                        BindText(q, 3, values[i].fold);
                      });
  }
  if (rc == SQLITE_OK)
    rc = RunStatement(db, "INSERT OR REPLACE INTO meta(name, value) VALUES ('fold', ?1)",
                      [&](sqlite3_stmt* q) { sqlite3_bind_int64(q, 1, version); });
  return rc;
}

}  // namespace

// Resets a cached statement when the operation that used it ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : mStmt(s) {}
  ~Use() {
    if (mStmt) {
      sqlite3_reset(mStmt);
      sqlite3_clear_bindings(mStmt);
    }
  }
  Use(Use&& other) noexcept : mStmt(std::exchange(other.mStmt, nullptr)) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use& operator=(Use&&) = delete;

  Use& Bind(int i, int64_t v) {
    sqlite3_bind_int64(mStmt, i, v);
    return *this;
  }
  Use& Bind(int i, std::string_view text) {
    sqlite3_bind_text(mStmt, i, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  Use& BindBlob(int i, const BYTE* data, size_t size) {
    static const BYTE kEmpty = 0;
    sqlite3_bind_blob64(mStmt, i, size ? data : &kEmpty, size, SQLITE_STATIC);
    return *this;
  }
  int Step() { return sqlite3_step(mStmt); }
  int64_t Int(int col) const { return sqlite3_column_int64(mStmt, col); }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(mStmt, col));
    return p ? std::string(p, sqlite3_column_bytes(mStmt, col)) : std::string();
  }
  std::vector<BYTE> Blob(int col) const {
    const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(mStmt, col));
    const int n = sqlite3_column_bytes(mStmt, col);
    return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
  }

 private:
  sqlite3_stmt* mStmt;
};

int64_t NowAsFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // the real clock, never a test's fixed local time
  return TicksFromUnix(now);
}

// --- Session ---------------------------------------------------------------------------

Session::~Session() {
  for (auto* s : mStatements) sqlite3_finalize(s);
}

Result<Use> Session::Prepare(int slot, const char* sql, bool writing) {
  if (mStatements.empty()) mStatements.assign(kSlotCount, nullptr);
  if (!mStatements[slot]) {
    if (sqlite3_prepare_v3(mDb, sql, -1, SQLITE_PREPARE_PERSISTENT, &mStatements[slot], nullptr) != SQLITE_OK) {
      mStatements[slot] = nullptr;
      return Failure{ErrorFor(sqlite3_errcode(mDb), writing)};
    }
  }
  return Use(mStatements[slot]);
}

LONG Session::ErrorFor(int code, bool writing) const {
  switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    case SQLITE_IOERR:
      // Growing the shared-memory index or a file fails this way when there is no room.
      if (sqlite3_system_errno(mDb) == ENOSPC) return ERROR_DISK_FULL;
      [[fallthrough]];
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

Result<std::optional<KeyRef>> Session::FindChild(KeyId parent, std::string_view fold) {
  auto q = Prepare(kFindChild, "SELECT id, boot IS NOT NULL FROM keys WHERE parent = ?1 AND fold = ?2");
  if (!q) return Failure{q.error()};
  q->Bind(1, parent).Bind(2, fold);
  const int rc = q->Step();
  if (rc == SQLITE_ROW) return std::optional<KeyRef>(KeyRef{q->Int(0), q->Int(1) != 0});
  if (rc == SQLITE_DONE) return std::optional<KeyRef>();
  return Failure{ErrorFor(rc, false)};
}

Result<KeyRef> Session::CreateChild(KeyId parent, std::string_view name, std::string_view fold, bool isVolatile) {
  auto q = Prepare(kCreateChild, "INSERT INTO keys(parent, name, fold, boot, written) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!q) return Failure{q.error()};
  q->Bind(1, parent).Bind(2, name).Bind(3, fold).Bind(5, NowAsFileTime());
  if (isVolatile) q->Bind(4, std::string_view(CurrentBootId()));
  const int rc = q->Step();
  if (rc != SQLITE_DONE) return Failure{ErrorFor(rc, true)};
  const KeyId id = sqlite3_last_insert_rowid(mDb);
  if (LONG e = Touch(parent)) return Failure{e};
  return KeyRef{id, isVolatile};
}

Result<bool> Session::KeyExists(KeyId key) {
  auto q = Prepare(kKeyExists, "SELECT 1 FROM keys WHERE id = ?1");
  if (!q) return Failure{q.error()};
  q->Bind(1, key);
  const int rc = q->Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Failure{ErrorFor(rc, false)};
}

Result<int64_t> Session::CountSubkeys(KeyId key) {
  auto q = Prepare(kCountSubkeys, "SELECT count(*) FROM keys WHERE parent = ?1");
  if (!q) return Failure{q.error()};
  q->Bind(1, key);
  const int rc = q->Step();
  if (rc == SQLITE_ROW) return q->Int(0);
  return Failure{ErrorFor(rc, false)};
}

LONG Session::DeleteKey(KeyId key) {
  KeyId parent = kNoKey;
  {
    auto q = Prepare(kDeleteKey, "DELETE FROM keys WHERE id = ?1 RETURNING parent", true);
    if (!q) return q.error();
    q->Bind(1, key);
    int rc = q->Step();
    if (rc == SQLITE_ROW) {
      parent = q->Int(0);
      rc = q->Step();
    }
    if (rc != SQLITE_DONE) return ErrorFor(rc, true);
  }
  return parent ? Touch(parent) : ERROR_SUCCESS;
}

LONG Session::DeleteContents(KeyId key) {
  {
    auto q = Prepare(kDeleteChildKeys, "DELETE FROM keys WHERE parent = ?1", true);
    if (!q) return q.error();
    q->Bind(1, key);
    if (int rc = q->Step(); rc != SQLITE_DONE) return ErrorFor(rc, true);
  }
  {
    auto q = Prepare(kDeleteValues, "DELETE FROM vals WHERE key = ?1", true);
    if (!q) return q.error();
    q->Bind(1, key);
    if (int rc = q->Step(); rc != SQLITE_DONE) return ErrorFor(rc, true);
  }
  return Touch(key);
}

LONG Session::GetValue(KeyId key, std::string_view fold, StoredValue* out) {
  auto q = Prepare(kGetValue, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2", false);
  if (!q) return q.error();
  q->Bind(1, key).Bind(2, fold);
  const int rc = q->Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ErrorFor(rc, false);
  out->type = static_cast<DWORD>(q->Int(0));
  out->data = q->Blob(1);
  return ERROR_SUCCESS;
}

LONG Session::SetValue(KeyId key, std::string_view name, std::string_view fold, DWORD type, const BYTE* data,
                       size_t size) {
  {
    auto q = Prepare(kSetValue,
                    "INSERT INTO vals(key, fold, name, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
                    true);
    if (!q) return q.error();
    q->Bind(1, key).Bind(2, fold).Bind(3, name).Bind(4, static_cast<int64_t>(type)).BindBlob(5, data, size);
    if (int rc = q->Step(); rc != SQLITE_DONE) return ErrorFor(rc, true);
  }
  return Touch(key);
}

LONG Session::DeleteValue(KeyId key, std::string_view fold) {
  {
    auto q = Prepare(kDeleteValue, "DELETE FROM vals WHERE key = ?1 AND fold = ?2", true);
    if (!q) return q.error();
    q->Bind(1, key).Bind(2, fold);
    if (int rc = q->Step(); rc != SQLITE_DONE) return ErrorFor(rc, true);
    if (sqlite3_changes(mDb) == 0) return ERROR_FILE_NOT_FOUND;
  }
  return Touch(key);
}

Result<bool> Session::Unchanged(Cursors& cursors) {
  auto q = Prepare(kDataVersion, "PRAGMA data_version");
  if (!q) return Failure{q.error()};
  const int rc = q->Step();
  if (rc != SQLITE_ROW) return Failure{ErrorFor(rc, false)};
  // Other connections' commits move data_version; this connection's own changes it does not see.
  const ChangeStamp now{q->Int(0), sqlite3_total_changes64(mDb)};
  if (now == cursors.stamp) return true;
  cursors.stamp = now;
  cursors.byKey.clear();
  return false;
}

template <class Entry, class Read>
Result<std::optional<Entry>> Session::EntryAt(Cursors& cursors, KeyId key, int64_t index, EnumStatements sql,
                                             Read read) {
  auto unchanged = Unchanged(cursors);
  if (!unchanged) return Failure{unchanged.error()};
  auto cursor = cursors.byKey.find(key);
  const bool next = *unchanged && cursor != cursors.byKey.end() && cursor->second.index + 1 == index;
  auto q = next ? Prepare(sql.afterSlot, sql.after) : Prepare(sql.atSlot, sql.at);
  if (!q) return Failure{q.error()};
  if (next)
    q->Bind(1, key).Bind(2, cursor->second.fold);
  else
    q->Bind(1, key).Bind(2, index);
  const int rc = q->Step();
  if (rc == SQLITE_DONE) return std::optional<Entry>();
  if (rc != SQLITE_ROW) return Failure{ErrorFor(rc, false)};
  // A walk that goes deeper between its steps keeps a cursor per key; a few dozen suffice.
  if (cursors.byKey.size() >= kMaxCursors && cursor == cursors.byKey.end()) cursors.byKey.clear();
  cursors.byKey[key] = Cursor{index, q->Text(sql.foldColumn)};
  return std::optional<Entry>(read(*q));
}

Result<std::optional<SubkeyEntry>> Session::SubkeyAt(KeyId key, int64_t index) {
  static constexpr EnumStatements kSql{
      kSubkeyAt, "SELECT id, name, written, fold FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
      kSubkeyAfter, "SELECT id, name, written, fold FROM keys WHERE parent = ?1 AND fold > ?2 ORDER BY fold LIMIT 1",
      3};
  return EntryAt<SubkeyEntry>(mSubkeyCursors, key, index, kSql,
                              [](const Use& q) { return SubkeyEntry{q.Int(0), q.Text(1), q.Int(2)}; });
}

Result<std::optional<NamedValue>> Session::ValueAt(KeyId key, int64_t index) {
  static constexpr EnumStatements kSql{
      kValueAt, "SELECT name, type, data, fold FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
      kValueAfter, "SELECT name, type, data, fold FROM vals WHERE key = ?1 AND fold > ?2 ORDER BY fold LIMIT 1", 3};
  return EntryAt<NamedValue>(mValueCursors, key, index, kSql, [](const Use& q) {
    return NamedValue{q.Text(0), static_cast<DWORD>(q.Int(1)), q.Blob(2)};
  });
}

Result<std::vector<SubkeyEntry>> Session::Subkeys(KeyId key) {
  auto q = Prepare(kSubkeys, "SELECT id, name, written FROM keys WHERE parent = ?1 ORDER BY fold");
  if (!q) return Failure{q.error()};
  q->Bind(1, key);
  std::vector<SubkeyEntry> out;
  int rc;
  while ((rc = q->Step()) == SQLITE_ROW) out.push_back({q->Int(0), q->Text(1), q->Int(2)});
  if (rc != SQLITE_DONE) return Failure{ErrorFor(rc, false)};
  return out;
}

Result<std::vector<NamedValue>> Session::Values(KeyId key) {
  auto q = Prepare(kValues, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold");
  if (!q) return Failure{q.error()};
  q->Bind(1, key);
  std::vector<NamedValue> out;
  int rc;
  while ((rc = q->Step()) == SQLITE_ROW) out.push_back({q->Text(0), static_cast<DWORD>(q->Int(1)), q->Blob(2)});
  if (rc != SQLITE_DONE) return Failure{ErrorFor(rc, false)};
  return out;
}

Result<int64_t> Session::LastWrite(KeyId key) {
  auto q = Prepare(kLastWrite, "SELECT written FROM keys WHERE id = ?1");
  if (!q) return Failure{q.error()};
  q->Bind(1, key);
  const int rc = q->Step();
  if (rc == SQLITE_ROW) return q->Int(0);
  if (rc == SQLITE_DONE) return Failure{ERROR_KEY_DELETED};
  return Failure{ErrorFor(rc, false)};
}

Result<std::string> Session::KeyName(KeyId key) {
  auto q = Prepare(kKeyName, "SELECT name FROM keys WHERE id = ?1");
  if (!q) return Failure{q.error()};
  q->Bind(1, key);
  const int rc = q->Step();
  if (rc == SQLITE_ROW) return q->Text(0);
  if (rc == SQLITE_DONE) return Failure{ERROR_KEY_DELETED};
  return Failure{ErrorFor(rc, false)};
}

LONG Session::Touch(KeyId key) {
  auto q = Prepare(kTouch, "UPDATE keys SET written = ?2 WHERE id = ?1", true);
  if (!q) return q.error();
  q->Bind(1, key).Bind(2, NowAsFileTime());
  const int rc = q->Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFor(rc, true);
}

LONG Session::Checkpoint() {
  const int rc = sqlite3_wal_checkpoint_v2(mDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return ErrorFor(rc, true);
}

// --- Store -----------------------------------------------------------------------------

// Every store this process opened, by machine root. Stores stay open for the life of the
// process: handles keep theirs alive anyway, and reopening costs a schema check.
class StoreRegistry {
 public:
  static StoreRegistry& Instance() {
    static StoreRegistry* registry = new StoreRegistry;  // never destroyed: used until exit
    return *registry;
  }

  Result<std::shared_ptr<Store>> Get(const std::string& root) {
    std::lock_guard lock(mLock);
    auto& slot = mStores[root];
    if (!slot) slot.reset(new Store(root + "/registry.db"));
    return slot;
  }

  // fork() must not copy a lock another thread holds, so it waits until no store is in use.
  void LockAll() {
    mLock.lock();
    for (auto& [root, store] : mStores) store->mLock.lock();
  }
  void UnlockAll() {
    for (auto& [root, store] : mStores) store->mLock.unlock();
    mLock.unlock();
  }

 private:
  StoreRegistry() {
    pthread_atfork([] { Instance().LockAll(); }, [] { Instance().UnlockAll(); },
                   [] {
                     g_forkGeneration.fetch_add(1);
                     Instance().UnlockAll();
                   });
  }

  std::mutex mLock;
  std::map<std::string, std::shared_ptr<Store>> mStores;
};

Store::~Store() { Disconnect(); }

Result<std::shared_ptr<Store>> Store::Current() {
  std::string root;
  try {
    root = MachineRoot();
  } catch (const std::exception&) {
    return Failure{ERROR_CANTOPEN};
  }
  return ForRoot(root);
}

Result<std::shared_ptr<Store>> Store::ForRoot(const std::string& root) { return StoreRegistry::Instance().Get(root); }

void Store::Disconnect() {
  mSession.reset();
  if (mDb) sqlite3_close_v2(mDb);
  mDb = nullptr;
}

// Connecting serialises first-time set-up between processes: two connections switching a new
// database to WAL at once would deadlock on its lock, and SQLite then fails one of them at
// once instead of waiting.
LONG Store::Connect() {
  const ExclusiveFileLock serialised(mPath + ".lock");
  PrepareOwnerOnlyDatabase(mPath);
  const LONG e = ConnectAs(false);
  if (e != ERROR_DISK_FULL) return e;
  // No room to set up SQLite's shared-memory index: reads still work without it, and the
  // next change tries a writable connection again.
  return ConnectAs(true);
}

LONG Store::ConnectAs(bool diskFull) {
  mReadOnly = false;
  mDiskFull = diskFull;
  int rc = diskFull ? sqlite3_open_v2(ReadWithoutWritingUri(mPath).c_str(), &mDb,
                                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr)
                    : sqlite3_open_v2(mPath.c_str(), &mDb,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK && !diskFull) {
    sqlite3_close_v2(mDb);
    mDb = nullptr;
    // A store this user may only read still answers queries.
    rc = sqlite3_open_v2(mPath.c_str(), &mDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(mDb);
      mDb = nullptr;
      return (rc & 0xFF) == SQLITE_CANTOPEN ? ERROR_CANTOPEN : ERROR_BADDB;
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(mDb);
    mDb = nullptr;
    return ERROR_DISK_FULL;
  }
  mForkGeneration = g_forkGeneration.load();
  // Read-only for want of space is not read-only for want of rights: writes say the disk is full.
  mReadOnly = !diskFull && sqlite3_db_readonly(mDb, "main") == 1;
  sqlite3_extended_result_codes(mDb, 1);
  sqlite3_busy_timeout(mDb, kBusyTimeoutMs);
  mSession = std::make_unique<Session>(mDb);

  auto fail = [&](int code) {
    const LONG e = mSession->ErrorFor(code, !mReadOnly && !mDiskFull);
    Disconnect();
    return e ? e : ERROR_BADDB;
  };
  if (!mReadOnly && !mDiskFull) {
    if (rc = sqlite3_exec(mDb, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr); rc != SQLITE_OK) return fail(rc);
  }
  if (rc = sqlite3_exec(mDb, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
      rc != SQLITE_OK)
    return fail(rc);

  int version = 0;
  auto readVersion = [&] {
    return sqlite3_exec(
        mDb, "PRAGMA user_version",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = values[0] ? std::atoi(values[0]) : 0;
          return 0;
        },
        &version, nullptr);
  };
  if (rc = readVersion(); rc != SQLITE_OK) return fail(rc);
  if (version > kSchemaVersion) {
    Disconnect();
    return ERROR_BADDB;  // written by a newer platform
  }
  if (mDiskFull && version != kSchemaVersion) {
    Disconnect();
    return ERROR_DISK_FULL;  // a store not yet set up cannot be without space
  }
  if (mReadOnly || mDiskFull) return ERROR_SUCCESS;

  // Creating the schema, dropping the volatile keys of earlier boots and folding names again
  // after a change of the case rule are one transaction, so processes that open a new store
  // at the same time do not trip over each other.
  if (rc = sqlite3_exec(mDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK) return fail(rc);
  // Stored files keep working: an older store is migrated in the same transaction (the version
  // read again under the write lock, as another process may have migrated it meanwhile).
  rc = readVersion();
  for (int from = version; rc == SQLITE_OK && from > 0 && from < kSchemaVersion; ++from)
    if (kMigrations[from]) rc = sqlite3_exec(mDb, kMigrations[from], nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(mDb, kSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_stmt* cleanup = nullptr;
    rc = sqlite3_prepare_v2(mDb, "DELETE FROM keys WHERE boot IS NOT NULL AND boot <> ?1", -1, &cleanup, nullptr);
    if (rc == SQLITE_OK) {
      const std::string& boot = CurrentBootId();
      sqlite3_bind_text(cleanup, 1, boot.data(), static_cast<int>(boot.size()), SQLITE_STATIC);
      rc = sqlite3_step(cleanup) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(mDb);
    }
    sqlite3_finalize(cleanup);
  }
  if (rc == SQLITE_OK) rc = RefoldNames(mDb);
  if (rc == SQLITE_OK) {
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    rc = sqlite3_exec(mDb, setVersion.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(rc);
  }
  return ERROR_SUCCESS;
}

LONG Store::Begin(Mode mode) {
  if (mDb && mForkGeneration != g_forkGeneration.load()) Disconnect();  // inherited from the parent
  if (!mDb) {
    if (LONG e = Connect()) return e;
  }
  if (mode == Mode::Write && mDiskFull) {
    Disconnect();  // space may have come back
    if (LONG e = Connect()) return e;
    if (mDiskFull) return ERROR_DISK_FULL;
  }
  if (mode == Mode::Plain) return ERROR_SUCCESS;
  if (mode == Mode::Write && mReadOnly) return ERROR_ACCESS_DENIED;
  const char* sql = mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN";
  const int rc = sqlite3_exec(mDb, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? ERROR_SUCCESS : mSession->ErrorFor(rc, mode == Mode::Write);
}

LONG Store::End(Mode mode, bool commit) {
  if (mode == Mode::Plain) return ERROR_SUCCESS;
  if (commit) {
    const int rc = sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return ERROR_SUCCESS;
    sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
    return mSession->ErrorFor(rc, mode == Mode::Write);
  }
  sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
  return ERROR_SUCCESS;
}

}  // namespace platform::registry
