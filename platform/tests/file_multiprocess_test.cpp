// Files shared by real processes: share modes hold across processes, and appends through
// FILE_APPEND_DATA handles of several processes never split or overwrite each other.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "machine.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace {

pid_t Spawn(const std::vector<std::string>& args) {
  return qxtesting::SpawnChild(qxtesting::BuildPath("platform/kernel_test_child"), args);
}

using qxtesting::WaitExit;

constexpr int kOpened = 0, kRefused = 32;
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;

// How a child process fares opening the file: kOpened or kRefused.
int OpenInChild(const char* path, DWORD access, DWORD share) {
  return WaitExit(Spawn({"try-open", path, std::to_string(access), std::to_string(share)}));
}

std::u16string Wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

class FileMultiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HANDLE file = CreateFileW(Wide(kPath).c_str(), W, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
  }
  HANDLE Open(DWORD access, DWORD share) {
    return CreateFileW(Wide(kPath).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  static constexpr const char* kPath = "C:\\WINDOWS\\system32\\wbem\\logs\\shared-modes.log";
  qxtesting::ScopedMachineRoot root;
};

TEST_F(FileMultiProcessTest, ShareModesHoldAcrossProcesses) {
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, u"file-ready");
  const char* path = "C:\\WINDOWS\\system32\\wbem\\logs\\held.log";
  const pid_t child = Spawn({"hold-file", path, std::to_string(FILE_SHARE_READ), "file-ready"});
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  const std::u16string wide(path, path + std::strlen(path));
  struct Case {
    DWORD access, share;
    bool allowed;
  };
  const Case cases[] = {{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                        {GENERIC_READ, FILE_SHARE_READ, false},  // the child writes
                        {FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
                        {DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false}};
  for (const Case& c : cases) {
    HANDLE h = CreateFileW(wide.c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.allowed) << std::hex << c.access << "/" << c.share;
    if (h == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    } else {
      CloseHandle(h);
    }
  }
  EXPECT_FALSE(DeleteFileW(wide.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  // A killed holder leaves no sharing state behind.
  kill(child, SIGKILL);
  EXPECT_EQ(WaitExit(child), 128 + SIGKILL);
  HANDLE exclusive = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
  CloseHandle(exclusive);
  EXPECT_TRUE(DeleteFileW(wide.c_str()));
  CloseHandle(ready);
}

// The other way round: a child's open is checked against the parent's handles.
TEST_F(FileMultiProcessTest, AChildIsCheckedAgainstTheParentsHandles) {
  struct Case {
    DWORD parentAccess, parentShare, childAccess, childShare;
    int expected;
  };
  const Case cases[] = {
      {R, SR, R, SR | SW, kOpened},   {R, SR, W, SR | SW, kRefused},     {R, SR | SW, W, SW, kRefused},
      {W, SR | SW, R, SR | SW, kOpened}, {R | W, 0, R, SR | SW | SD, kRefused}, {R, SR | SW, D, SR | SW, kRefused},
      {R, SR | SW | SD, D, SR | SW, kOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.parentAccess << "/" << c.parentShare << " then " << c.childAccess
                                    << "/" << c.childShare);
    HANDLE held = Open(c.parentAccess, c.parentShare);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenInChild(kPath, c.childAccess, c.childShare), c.expected);
    CloseHandle(held);
    EXPECT_EQ(OpenInChild(kPath, c.childAccess, c.childShare), kOpened) << "released with the handle";
  }
}

// A process shows the others what any of its handles holds or denies, until the last handle
// that needs it closes; opening and closing the same file again and again keeps that true.
TEST_F(FileMultiProcessTest, OnlyTheLastHandleOfAKindReleasesItForOtherProcesses) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HANDLE deniesDelete = Open(R, SR | SW);
    HANDLE deniesWrite = Open(R, SR);
    ASSERT_NE(deniesDelete, INVALID_HANDLE_VALUE);
    ASSERT_NE(deniesWrite, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenInChild(kPath, W, SR | SW | SD), kRefused);
    EXPECT_EQ(OpenInChild(kPath, D, SR | SW | SD), kRefused);
    CloseHandle(deniesWrite);
    EXPECT_EQ(OpenInChild(kPath, W, SR | SW | SD), kOpened);
    EXPECT_EQ(OpenInChild(kPath, D, SR | SW | SD), kRefused) << "still denied by the other handle";
    CloseHandle(deniesDelete);
    EXPECT_EQ(OpenInChild(kPath, D, SR | SW | SD), kOpened);
  }
}

// A lock file removed while this process keeps its descriptor (its folder deleted, say) is
// not used again: the other processes make a new one, and so must this one.
TEST_F(FileMultiProcessTest, ARemovedLockFileIsReplaced) {
  HANDLE first = Open(R, SR | SW);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  std::filesystem::remove_all(platform::MachineRoot() + "/FileLocks");
  HANDLE held = Open(R, SR);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenInChild(kPath, W, SR | SW | SD), kRefused);
  CloseHandle(held);
}

// A child started with fork and exec keeps none of the parent's holds: once the parent closes
// its handle, a third process may open the file while the child still runs.
TEST_F(FileMultiProcessTest, AnExecutedChildInheritsNoHolds) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"file-exec-go");
  HANDLE done = CreateSemaphoreW(nullptr, 0, 1, u"file-exec-done");
  HANDLE exclusive = Open(R | W, 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  const pid_t child = Spawn({"wait", "file-exec-go", "file-exec-done"});
  ASSERT_GT(child, 0);
  CloseHandle(exclusive);
  EXPECT_EQ(OpenInChild(kPath, R | W, 0), kOpened);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitExit(child), 0);
  CloseHandle(go);
  CloseHandle(done);
}

// A child made by fork alone shares the parent's lock descriptors: closing the handles it
// inherited must not drop the parent's markers, and its own opens are checked against them.
TEST_F(FileMultiProcessTest, AForkedChildDoesNotDropTheParentsHolds) {
  HANDLE held = Open(R, SR);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const pid_t pid = fork();
  if (pid == 0) {
    CloseHandle(held);
    HANDLE writer = Open(W, SR | SW | SD);
    _exit(writer == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 0) << "the forked child could write beside the parent's handle";
  EXPECT_EQ(OpenInChild(kPath, W, SR | SW | SD), kRefused) << "the forked child dropped the parent's hold";
  CloseHandle(held);
  EXPECT_EQ(OpenInChild(kPath, W, SR | SW | SD), kOpened);
}

TEST_F(FileMultiProcessTest, AppendsFromManyProcessesStayWhole) {
  const char* path = "C:\\WINDOWS\\system32\\wbem\\logs\\shared.log";
  constexpr int kChildren = 4, kLines = 500;
  std::vector<pid_t> children;
  for (int id = 0; id < kChildren; ++id) children.push_back(Spawn({"append", path, std::to_string(id), std::to_string(kLines)}));
  for (pid_t pid : children) EXPECT_EQ(WaitExit(pid), 0);
  std::ifstream in(platform::MapWindowsPath(std::u16string(path, path + std::strlen(path))));
  std::map<int, int> nextIndex;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    int id = -1, index = -1;
    char padding = 0;
    std::istringstream parse(line);
    char colon;
    parse >> id >> colon >> index >> colon;
    ASSERT_TRUE(id >= 0 && id < kChildren) << line;
    EXPECT_EQ(index, nextIndex[id]++) << "lines of one writer stay in order";
    const std::string rest = line.substr(line.rfind(':') + 1);
    padding = static_cast<char>('a' + id);
    EXPECT_EQ(rest, std::string(200 + (index % 50), padding)) << "torn line: " << line;
  }
  EXPECT_EQ(lines, kChildren * kLines);
}

}  // namespace
