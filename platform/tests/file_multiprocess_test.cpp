// Files shared by real processes: share modes hold across processes, and appends through
// FILE_APPEND_DATA handles of several processes never split or overwrite each other.
#include <signal.h>
#include <unistd.h>

#include <cstring>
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

class FileMultiProcessTest : public ::testing::Test {
 protected:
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
