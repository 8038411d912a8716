// The machine's files are its owner's alone: what the platform creates under a root is 0600
// (folders 0700) whatever the umask, older roots are tightened, and a lock file planted in
// FileLocks/ is never trusted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "machine.h"
#include "testing/machine_root.h"

namespace {

// Sets the process umask for one test (tests run one per process).
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, so one call both installs the new one and saves the old.
  explicit ScopedUmask(mode_t mask) : mPrevious(umask(mask)) {}
  ~ScopedUmask() { umask(mPrevious); }
  // A copy would restore the mask a second time, possibly after another one had been set.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t mPrevious;
};

// Every entry under `root` that another account could read, write or enter.
std::vector<std::string> OpenToOthers(const std::string& root) {
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    // 077 covers the group and other bits. Symbolic links are skipped because their own mode says
    // nothing about access to the target. The mode is printed in decimal, so 0644 appears as 420.
    if (lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077))
      open.push_back(entry.path().string() + " " + std::to_string(st.st_mode & 07777));
  }
  return open;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined gives 0, which matches neither 0600 nor 0700, so a missing file
  // fails the comparison.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Makes a file, a folder, a named mutex and a registry value, so that each kind of storage leaves
// its files under the root. A failed ASSERT leaves this helper alone; the calling test goes on.
void UseEveryKindOfFile() {
  HANDLE file = CreateFileW(u"C:\\WINDOWS\\system32\\wbem\\logs\\x.log", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Logs", nullptr));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\owner-only");
  ASSERT_TRUE(mutex);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OwnerOnly", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char16_t value[] = u"v";
  ASSERT_EQ(RegSetValueExW(key, u"a", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value), ERROR_SUCCESS);
  RegCloseKey(key);
  CloseHandle(mutex);
}

TEST(OwnerOnly, EverythingMadeUnderARootIsTheOwnersAloneWhateverTheUmask) {
  // A umask of 0 removes no permission bits, so tight modes can come only from the code that
  // creates the files. It is set before the root is made.
  const ScopedUmask open(0);
  qxtesting::ScopedMachineRoot root;
  platform::MachineRoot();
  UseEveryKindOfFile();
  EXPECT_EQ(OpenToOthers(root.path()), std::vector<std::string>());
  EXPECT_EQ(ModeOf(root.path() + "/C/WINDOWS/system32/wbem/logs/x.log"), 0600u);
  EXPECT_EQ(ModeOf(root.path() + "/C/Logs"), 0700u);
}

TEST(OwnerOnly, AnOlderRootIsTightenedWhenItIsOpened) {
  qxtesting::ScopedMachineRoot root;
  const std::string& r = root.path();
  for (const char* folder : {"", "/C", "/C/WINDOWS", "/BaseNamedObjects", "/FileLocks"}) {
    std::filesystem::create_directories(r + folder);
    // An explicit chmod is needed because the mode given at creation is reduced by the umask. The
    // empty name stands for the root itself.
    chmod((r + folder).c_str(), std::string(folder) == "/FileLocks" ? 01777 : 0755);
  }
  for (const char* file : {"/BaseNamedObjects/.lock", "/registry.db.lock", "/registry.db", "/registry.db-shm"}) {
    const int fd = open((r + file).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << file;
    // The umask may also have trimmed the mode passed to open(), so it is set again on the
    // descriptor.
    fchmod(fd, 0644);
    close(fd);
  }
  std::filesystem::remove(r + "/registry.db");  // an empty file is a new database; let the store make it
  // Drops the remembered root, so that the next use opens it afresh and meets the loose modes set
  // above.
  platform::ResetMachineRootForTesting();
  UseEveryKindOfFile();
  EXPECT_EQ(OpenToOthers(r), std::vector<std::string>());
}

// A FileLocks entry that is not our own plain file is replaced, so share modes still hold.
class PlantedLockFile : public ::testing::TestWithParam<const char*> {};

TEST_P(PlantedLockFile, IsReplacedAndSharingStillHolds) {
  const std::string kind = GetParam();
  if (kind == "foreign" && geteuid() != 0) GTEST_SKIP() << "planting a file of another account needs root";
  qxtesting::ScopedMachineRoot root;
  const std::u16string path = u"C:\\WINDOWS\\planted.txt";
  // This first open creates the file and its FileLocks entry. The entry stays after the handle is
  // closed, which lets the test swap it for a planted one.
  HANDLE first = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  struct stat st {};
  ASSERT_EQ(stat(platform::MapWindowsPath(path).c_str(), &st), 0);
  // Entries are named by device and inode in decimal: device 5 and inode 42 give "5.42".
  const std::string entry = root.path() + "/FileLocks/" + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino);
  ASSERT_EQ(unlink(entry.c_str()), 0);
  if (kind == "symlink") {
    // Following this link would put the lock on /dev/null and not on a file in the folder.
    ASSERT_EQ(symlink("/dev/null", entry.c_str()), 0);
  } else {
    const int fd = open(entry.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
  }

  // Share mode 0 forbids a second open of the file, so the next call must fail although it offers
  // to share reading.
  HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  HANDLE second = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  CloseHandle(holder);
  struct stat replaced {};
  // lstat does not follow links, so a planted link still in place would fail the regular file
  // check.
  ASSERT_EQ(lstat(entry.c_str(), &replaced), 0);
  EXPECT_TRUE(S_ISREG(replaced.st_mode));
  EXPECT_EQ(replaced.st_uid, geteuid());
  EXPECT_EQ(replaced.st_mode & 0777, 0600u);
}

// The suffix is the kind itself, so a failure names the planted entry.
INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLockFile, ::testing::Values("symlink", "foreign"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
