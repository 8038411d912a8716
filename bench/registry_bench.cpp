// A DWORD read through an open key (RegQueryValueExW) and a write (RegSetValueExW), each
// beside the floor: one prepared SQLite statement on a database of the same schema and
// settings (WAL, synchronous=NORMAL), the write in its own IMMEDIATE transaction as the
// store does it.
#include <sqlite3.h>

#include <string>

#include <benchmark/benchmark.h>
#include <windows.h>

#include "testing/machine_root.h"

namespace {

// Sets the cost of registry calls against bare SQLite statements. Floor creates and seeds its
// database, prepares its statements once, and then only binds, steps and resets them, so parsing
// SQL stays out of the timed loops. The registry benchmarks likewise open and seed their key
// before the loop and close it afterwards. Each benchmark has its own machine root, declared first
// so that it outlives the database placed under it.
class Floor {
 public:
  explicit Floor(const std::string& path) {
    // NOMUTEX leaves the connection without its own lock, so two threads must not use one Floor at
    // the same time.
    sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The tables are created unconditionally, so the path must name a new database. The keys row
    // goes in before the vals row that refers to it, as foreign keys are enforced. The blob
    // 04000000 is the DWORD 4 in little-endian order.
    sqlite3_exec(mDb,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                 "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER REFERENCES keys(id) ON "
                 "DELETE CASCADE, name TEXT NOT NULL, fold TEXT NOT NULL, boot TEXT, written INTEGER NOT NULL "
                 "DEFAULT 0, UNIQUE(parent, fold));"
                 "CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL REFERENCES keys(id) ON DELETE "
                 "CASCADE, fold TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, "
                 "UNIQUE(key, fold));"
                 "INSERT INTO keys(id, parent, name, fold) VALUES (1, NULL, 'K', 'K');"
                 "INSERT INTO vals(key, fold, name, type, data) VALUES (1, 'LOGLEVEL', 'LogLevel', 4, x'04000000');",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(mDb, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2", -1, &mRead, nullptr);
    // The seeded row already holds this key and fold, so a write takes the update branch and the
    // table does not grow.
    sqlite3_prepare_v2(mDb,
                       "INSERT INTO vals(key, fold, name, type, data) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(key, "
                       "fold) DO UPDATE SET type = excluded.type, data = excluded.data",
                       -1, &mWrite, nullptr);
    sqlite3_prepare_v2(mDb, "BEGIN IMMEDIATE", -1, &mBegin, nullptr);
    sqlite3_prepare_v2(mDb, "COMMIT", -1, &mCommit, nullptr);
  }
  ~Floor() {
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some.
    for (sqlite3_stmt* s : {mRead, mWrite, mBegin, mCommit}) sqlite3_finalize(s);
    sqlite3_close(mDb);
  }

  DWORD Read() {
    sqlite3_bind_int64(mRead, 1, 1);
    sqlite3_bind_text(mRead, 2, "LOGLEVEL", -1, SQLITE_STATIC);
    DWORD value = 0;
    // Result columns count from 0, so 1 is data. The blob pointer is valid only until the
    // statement is stepped or reset, hence the copy before the reset; without a row the result
    // stays 0.
    if (sqlite3_step(mRead) == SQLITE_ROW) std::memcpy(&value, sqlite3_column_blob(mRead, 1), sizeof value);
    sqlite3_reset(mRead);
    return value;
  }

  void Write(DWORD value) {
    // IMMEDIATE takes the write lock at the start of the transaction, not at the first change.
    Run(mBegin);
    sqlite3_bind_int64(mWrite, 1, 1);
    sqlite3_bind_text(mWrite, 2, "LOGLEVEL", -1, SQLITE_STATIC);
    sqlite3_bind_text(mWrite, 3, "LogLevel", -1, SQLITE_STATIC);
    sqlite3_bind_int64(mWrite, 4, REG_DWORD);
    // TRANSIENT makes SQLite copy the bytes, since the binding outlasts this call's parameter; the
    // literals above can be STATIC.
    sqlite3_bind_blob(mWrite, 5, &value, sizeof value, SQLITE_TRANSIENT);
    Run(mWrite);
    Run(mCommit);
  }

 private:
  static void Run(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3* mDb = nullptr;
  sqlite3_stmt* mRead = nullptr;
  sqlite3_stmt* mWrite = nullptr;
  sqlite3_stmt* mBegin = nullptr;
  sqlite3_stmt* mCommit = nullptr;
};

// Seeds the value 4, as Floor does, so that the first query finds data. The caller closes the key.
HKEY OpenBenchKey() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quexal\\WBEM", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  const DWORD level = 4;
  RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
  return key;
}

void BM_RegQueryValue(benchmark::State& state) {
  qxtesting::ScopedMachineRoot root;
  HKEY key = OpenBenchKey();
  for (auto _ : state) {
    // size is set again on each pass because the query overwrites it with the number of bytes
    // returned.
    DWORD value = 0, size = sizeof value, type = 0;
    RegQueryValueExW(key, u"LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    benchmark::DoNotOptimize(value);
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegQueryValue);

void BM_SqliteReadFloor(benchmark::State& state) {
  qxtesting::ScopedMachineRoot root;
  Floor floor(root.path() + "/floor.db");
  for (auto _ : state) benchmark::DoNotOptimize(floor.Read());
}
BENCHMARK(BM_SqliteReadFloor);

void BM_RegSetValue(benchmark::State& state) {
  qxtesting::ScopedMachineRoot root;
  HKEY key = OpenBenchKey();
  DWORD value = 0;
  for (auto _ : state) {
    // Each write stores a different number, 1, 2, 3 and so on, so no pass repeats the value before
    // it.
    ++value;
    RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegSetValue);

void BM_SqliteWriteFloor(benchmark::State& state) {
  qxtesting::ScopedMachineRoot root;
  Floor floor(root.path() + "/floor.db");
  DWORD value = 0;
  for (auto _ : state) floor.Write(++value);
}
BENCHMARK(BM_SqliteWriteFloor);

}  // namespace

BENCHMARK_MAIN();
