// The platform on a machine whose disk is full: a small file system of the test's own,
// filled to the last byte. Nothing may crash; what needs space fails with ERROR_DISK_FULL.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "testing/case_name.h"
#include "testing/machine_root.h"
#include "testing/small_file_system.h"

namespace {

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs_.ok()) GTEST_SKIP() << fs_.why();
    root_.emplace(fs_.path());
  }
  void TearDown() override { root_.reset(); }

  qxtesting::SmallFileSystem fs_{"2m"};
  std::optional<qxtesting::ScopedMachineRoot> root_;
};

// ---- Named objects ----

struct NamedKind {
  const char* name;
  HANDLE (*create)(const char16_t* name);
};

const NamedKind kNamedKinds[] = {
    {"Semaphore", [](const char16_t* n) { return CreateSemaphoreW(nullptr, 1, 1, n); }},
    {"Mutex", [](const char16_t* n) { return CreateMutexW(nullptr, FALSE, n); }},
    {"Event", [](const char16_t* n) { return CreateEventW(nullptr, TRUE, FALSE, n); }},
};

class NamedObjectOnAFullDisk : public DiskFullTest, public ::testing::WithParamInterface<NamedKind> {};

TEST_P(NamedObjectOnAFullDisk, ANewOneFailsWithDiskFullAndAnExistingOneStillOpens) {
  const NamedKind& kind = GetParam();
  HANDLE before = kind.create(u"Global\\made-before");
  ASSERT_NE(before, nullptr) << GetLastError();
  ASSERT_TRUE(fs_.Fill());

  SetLastError(0);
  EXPECT_EQ(kind.create(u"Global\\made-while-full"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));

  HANDLE again = kind.create(u"Global\\made-before");
  ASSERT_NE(again, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(again);

  // The failed creation left nothing behind: with space back, the name is simply new.
  fs_.Free();
  HANDLE later = kind.create(u"Global\\made-while-full");
  ASSERT_NE(later, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(later);
  CloseHandle(before);
}

// A service started again on a full disk makes the same names it made before.
TEST_P(NamedObjectOnAFullDisk, ANameClosedBeforeTheDiskFilledIsMadeAgainAfresh) {
  const NamedKind& kind = GetParam();
  HANDLE first = kind.create(u"Global\\made-again");
  ASSERT_NE(first, nullptr) << GetLastError();
  CloseHandle(first);
  ASSERT_TRUE(fs_.Fill());

  SetLastError(ERROR_INVALID_FUNCTION);
  HANDLE again = kind.create(u"Global\\made-again");
  ASSERT_NE(again, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), 0u);  // a new object, not the old one
  CloseHandle(again);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamedObjectOnAFullDisk, ::testing::ValuesIn(kNamedKinds),
                         [](const auto& info) { return qxtesting::CaseName(info.param.name); });

// ---- Registry ----

// Runs `body` in a child process of its own and returns its result (an exit code), so every
// run opens the registry afresh, as a new process of the machine would.
int InNewProcess(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr char16_t kKey[] = u"Software\\DiskFull";

LONG SetValue(const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (e) return e;
  e = RegSetValueExW(key, u"Data", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return e;
}

// The size of the stored value, or the error.
LONG StoredSize(DWORD& size) {
  size = 0;
  return RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"Data", RRF_RT_REG_BINARY, nullptr, nullptr, &size);
}

using RegistryOnAFullDisk = DiskFullTest;

// The test process itself never opens this machine's registry: each step is a new process.
TEST_F(RegistryOnAFullDisk, ANewProcessReadsWhatIsStoredAndAWriteSaysTheDiskIsFull) {
  ASSERT_EQ(InNewProcess([] { return static_cast<int>(SetValue(std::vector<BYTE>(100, 1))); }), 0);
  ASSERT_TRUE(fs_.Fill());

  EXPECT_EQ(InNewProcess([] {
              DWORD size = 0;
              const LONG e = StoredSize(size);
              return e ? static_cast<int>(e) : size == 100 ? 0 : 99;
            }),
            0);
  // Large enough to need new blocks whatever SQLite's files already hold.
  EXPECT_EQ(InNewProcess([] { return static_cast<int>(SetValue(std::vector<BYTE>(1 << 20, 2))); }), ERROR_DISK_FULL);

  fs_.Free();
  EXPECT_EQ(InNewProcess([] {
              if (const LONG e = SetValue(std::vector<BYTE>(1 << 20, 2))) return static_cast<int>(e);
              DWORD size = 0;
              const LONG e = StoredSize(size);
              return e ? static_cast<int>(e) : size == (1u << 20) ? 0 : 99;
            }),
            0);
}

}  // namespace
