// The platform on a machine whose disk is full: a small file system of the test's own,
// filled to the last byte. Nothing may crash; what needs space fails with ERROR_DISK_FULL.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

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
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
