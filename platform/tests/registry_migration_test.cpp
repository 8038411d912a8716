// A store written by the earlier layout (values in a WITHOUT ROWID table, schema version 1)
// opened by this one: migrated once, in one transaction, with every key and value kept.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "testing/machine_root.h"

namespace {

// Key 4 is Software\Old, reached through parents 3 and 1. Level holds the bytes 07 00 00 00, a
// little-endian DWORD of 7, and Name starts with the UTF-16LE units for AB and a terminator; the
// test reads both back through the registry API.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  boot TEXT,
  written INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, fold));
CREATE TABLE vals(
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  fold TEXT NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
INSERT INTO keys(id, parent, name, fold) VALUES
  (1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'), (2, NULL, 'HKEY_USERS', 'HKEY_USERS'),
  (3, 1, 'Software', 'SOFTWARE'), (4, 3, 'Old', 'OLD');
INSERT INTO vals VALUES (4, 'LEVEL', 'Level', 4, x'07000000'), (4, 'NAME', 'Name', 1, x'41004200000000');
PRAGMA user_version = 1;
)sql";

// Returns the first column of the first row, or -1 when the statement does not compile or gives no
// row. As the callers expect 0, 1 or 2, a broken query fails the test instead of passing as a zero
// count.
int64_t Scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    value = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return value;
}

TEST(RegistryMigration, AVersion1StoreKeepsEveryValueAndMovesToTheNewLayout) {
  qxtesting::ScopedMachineRoot root;
  const std::string file = root.path() + "/registry.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kVersion1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // The old store must be complete and this connection closed before the first registry call,
  // which has to find a version 1 file on disk.
  sqlite3_close(db);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Old", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  DWORD level = 0, size = sizeof level, type = 0;
  // The lower-case name must still find the row stored as Level, so the case-insensitive lookup
  // has to survive the move.
  EXPECT_EQ(RegQueryValueExW(key, u"level", nullptr, &type, reinterpret_cast<BYTE*>(&level), &size), ERROR_SUCCESS);
  EXPECT_EQ(level, 7u);
  char16_t name[8] = {};
  // The size is both input and output: the last query left the DWORD's size in it, so it must be
  // set back to the buffer's 16 bytes.
  size = sizeof name;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"AB");
  const DWORD seven = 8;
  EXPECT_EQ(RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), sizeof seven), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"Name"), ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM pragma_table_info('vals') WHERE name = 'id'"), 1);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'vals' AND sql LIKE '%WITHOUT ROWID%'"), 0);
  // Two rows were migrated, Level was overwritten in place and Name deleted, so one is left. An
  // overwrite that added a second Level row would give 2.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM vals"), 1);
  sqlite3_close(db);
}

}  // namespace
