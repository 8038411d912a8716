// Several real processes on one store: concurrent writers and readers, and a writer killed
// with SIGKILL in the middle of a batch.
#include <signal.h>
#include <unistd.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace {

// Starts the test's child program; its stdout goes to *stdoutRead when asked for.
pid_t Spawn(const std::vector<std::string>& args, int* stdoutRead = nullptr) {
  return qxtesting::SpawnChild(qxtesting::BuildPath("platform/registry_test_child"), args, stdoutRead);
}

using qxtesting::WaitExit;

// Makes bytes that depend on the writer, the value and the offset, so a swapped, shifted or mixed
// value shows up. The sum is cut to its low 8 bits: id 2, i 3 starts at 62 + 21 = 83 and wraps to
// 0 at k = 173. The child's writer mode must produce the same bytes.
std::vector<BYTE> Pattern(unsigned id, unsigned i, size_t size) {
  std::vector<BYTE> data(size);
  for (size_t k = 0; k < size; ++k) data[k] = static_cast<BYTE>(id * 31 + i * 7 + k);
  return data;
}

std::string IntegrityCheck(const std::string& db) {
  sqlite3* conn = nullptr;
  std::string result = "cannot open";
  // Read-only without the create flag, so a missing store is reported as an error rather than
  // created empty and found intact.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_exec(
        conn, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] ? values[0] : "";
          // A nonzero return would abort the query.
          return 0;
        },
        &result, nullptr);
  }
  // Needed after a failed open too, since SQLite usually hands out a handle even then; closing
  // null does nothing.
  sqlite3_close(conn);
  return result;
}

TEST(RegistryProcesses, ConcurrentWritersLoseNothingAndTearNothing) {
  qxtesting::ScopedMachineRoot root;
  constexpr unsigned kWriters = 8, kValues = 150;
  constexpr size_t kBytes = 3000;
  std::vector<pid_t> children;
  // All the writers are started before the first wait, so that they overlap; waiting inside this
  // loop would run them one after another.
  for (unsigned id = 0; id < kWriters; ++id)
    children.push_back(Spawn({"writer", std::to_string(id), std::to_string(kValues), std::to_string(kBytes)}));
  for (pid_t pid : children) EXPECT_EQ(WaitExit(pid), 0);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // 8 writers times 150 values is 1200 distinct names, so a lost write lowers the count.
  EXPECT_EQ(count, kWriters * kValues);
  for (unsigned id = 0; id < kWriters; ++id) {
    for (unsigned i = 0; i < kValues; ++i) {
      const std::string n = "w" + std::to_string(id) + "_" + std::to_string(i);
      const std::u16string name(n.begin(), n.end());
      // One spare byte lets a value that is one byte too long be read and then fail the
      // comparison, once the buffer is cut to the returned size.
      std::vector<BYTE> data(kBytes + 1);
      DWORD size = static_cast<DWORD>(data.size());
      ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data.data(), &size), ERROR_SUCCESS) << n;
      data.resize(size);
      ASSERT_EQ(data, Pattern(id, i, kBytes)) << n;
    }
  }
  RegCloseKey(key);
}

TEST(RegistryProcesses, WriterKilledMidBatchLeavesAConsistentStore) {
  qxtesting::ScopedMachineRoot root;
  constexpr unsigned kValuesPerBatch = 2000;
  // The rounds share one root, so the later ones start from the store that the previous kill left
  // behind.
  for (int round = 0; round < 3; ++round) {
    int ticks = -1;
    const pid_t pid = Spawn({"batches", std::to_string(kValuesPerBatch)}, &ticks);
    ASSERT_GT(pid, 0);
    // Let a few batches commit, then kill the writer while it works on the next one.
    for (int committed = 0; committed < 3;) {
      char c;
      // Blocks until the writer sends a byte, each counted as one committed batch. A result of 0
      // means that the pipe was closed because the writer ended.
      const ssize_t n = read(ticks, &c, 1);
      ASSERT_EQ(n, 1) << "the writer stopped early";
      ++committed;
    }
    kill(pid, SIGKILL);
    // A death by signal is expected as 128 plus the signal number, here 128 + 9 = 137. The wait
    // also ensures the writer is gone before the store is examined.
    EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
    close(ticks);

    EXPECT_EQ(IntegrityCheck(root.path() + "/registry.db"), "ok");
    // Every value carries the generation of the last committed batch: none half-written.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Batch", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD count = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(count, kValuesPerBatch);
    DWORD first = 0;
    for (DWORD i = 0; i < count; ++i) {
      WCHAR name[32];
      // The enumeration overwrites both sizes with the lengths it found, so they are set afresh
      // for every value; chars counts characters, size counts bytes.
      DWORD chars = 32, value = 0, size = sizeof(value);
      ASSERT_EQ(RegEnumValueW(key, i, name, &chars, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS);
      if (i == 0) first = value;
      ASSERT_EQ(value, first) << "value " << i;
    }
    // Three commits were reported before the kill, so a lower generation would mean that a
    // reported commit was lost.
    EXPECT_GE(first, 3u);
    RegCloseKey(key);
    // The store still takes changes.
    DWORD v = round;
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\After", u"Round", REG_DWORD, &v, 4), ERROR_SUCCESS);
  }
}

}  // namespace
