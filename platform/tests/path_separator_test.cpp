// Every function that takes a path reads / and \ alike and a run of separators as one, for
// drive paths and for POSIX paths alike: no file is ever made with a separator in its name.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "machine.h"
#include "testing/machine_root.h"
#include "utf.h"

namespace {

struct Spelling {
  const char* name;
  bool posix;        // a POSIX path (under the root's "posix" folder) rather than C:\...
  const char* seps;  // the separator before each component after the first: dir, file
};

const Spelling kSpellings[] = {
    {"DriveBackslashes", false, "\\\\"}, {"DriveForward", false, "//"},     {"DriveMixed", false, "/\\"},
    {"DriveDoubled", false, "\\/"},      {"PosixForward", true, "//"},      {"PosixBackslashes", true, "\\\\"},
    {"PosixMixed", true, "/\\"},         {"PosixDoubled", true, "//"},
};

class PathSeparators : public ::testing::TestWithParam<Spelling> {
 protected:
  // `first` joined with the rest by the spelling's separators; "Doubled" repeats each one.
  std::u16string Spell(std::u16string first, std::initializer_list<const char16_t*> rest) const {
    const Spelling& s = GetParam();
    const bool doubled = std::string(s.name).find("Doubled") != std::string::npos;
    size_t i = 0;
    for (const char16_t* part : rest) {
      const char16_t sep = static_cast<char16_t>(s.seps[i++ % 2]);
      first += sep;
      if (doubled) first += sep;
      first += part;
    }
    return first;
  }
  std::u16string Base() const {
    return GetParam().posix ? platform::ToUtf16(root.path() + "/posix") : std::u16string(u"C:\\Data");
  }
  std::string PosixBase() const { return root.path() + (GetParam().posix ? "/posix" : "/C/Data"); }
  std::u16string Dir() const { return Spell(Base(), {u"sub"}); }
  std::u16string InDir(const char16_t* name) const { return Spell(Base(), {u"sub", name}); }

  // The names under the base folder, recursively, relative to it.
  std::vector<std::string> Tree() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PosixBase()))
      names.push_back(std::filesystem::relative(entry.path(), PosixBase()).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  void SetUp() override {
    std::filesystem::create_directories(PosixBase());
  }

  qxtesting::ScopedMachineRoot root;
};

TEST_P(PathSeparators, EveryPathFunctionReadsTheSpellingAsTheSameFile) {
  ASSERT_TRUE(CreateDirectoryW(Dir().c_str(), nullptr)) << GetLastError();
  HANDLE file = CreateFileW(InDir(u"a.log").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  // The share mode is kept whatever the spelling of the second open.
  HANDLE again = CreateFileW(Spell(Base(), {u"sub", u"a.log"}).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(file);
  EXPECT_EQ(Tree(), (std::vector<std::string>{"sub", "sub/a.log"}));

  EXPECT_EQ(GetFileAttributesW(Dir().c_str()) & FILE_ATTRIBUTE_DIRECTORY, DWORD(FILE_ATTRIBUTE_DIRECTORY));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(InDir(u"a.log").c_str(), GetFileExInfoStandard, &data));
  ASSERT_TRUE(CopyFileW(InDir(u"a.log").c_str(), InDir(u"b.log").c_str(), TRUE)) << GetLastError();
  ASSERT_TRUE(MoveFileExW(InDir(u"b.log").c_str(), InDir(u"c.log").c_str(), 0)) << GetLastError();
  ASSERT_TRUE(MoveFileW(InDir(u"c.log").c_str(), InDir(u"d.log").c_str())) << GetLastError();
  EXPECT_EQ(Tree(), (std::vector<std::string>{"sub", "sub/a.log", "sub/d.log"}));
  EXPECT_TRUE(DeleteFileW(InDir(u"a.log").c_str())) << GetLastError();
  EXPECT_TRUE(DeleteFileW(InDir(u"d.log").c_str())) << GetLastError();
  EXPECT_TRUE(RemoveDirectoryW(Dir().c_str())) << GetLastError();
  EXPECT_EQ(Tree(), std::vector<std::string>());
}

TEST_P(PathSeparators, MapsToTheCanonicalPosixPath) {
  std::filesystem::create_directories(PosixBase() + "/sub");
  EXPECT_EQ(platform::MapWindowsPath(InDir(u"x.log")), PosixBase() + "/sub/x.log");
}

INSTANTIATE_TEST_SUITE_P(Spellings, PathSeparators, ::testing::ValuesIn(kSpellings),
                         [](const ::testing::TestParamInfo<Spelling>& info) { return std::string(info.param.name); });

// What a LogFolder of "/etc/" joined with "\QXWBEMServer.log" names.
TEST(PosixPathSeparators, ATrailingSlashThenABackslashIsOneSeparator) {
  EXPECT_EQ(platform::MapWindowsPath(u"/etc/\\QXWBEMServer.log"), "/etc/QXWBEMServer.log");
  EXPECT_EQ(platform::MapWindowsPath(u"/var//log\\\\x"), "/var/log/x");
  EXPECT_EQ(platform::TryMapWindowsPath(u"/\\server\\share").error, DWORD(ERROR_BAD_PATHNAME));
}

// The as-spelled mapping takes a shortcut for plain names; every other path must come out as
// the full walk gives it (below a missing folder the walk keeps the spelling too).
TEST(AsSpelledMapping, MapsEveryPathAsTheFullWalkDoes) {
  const qxtesting::ScopedMachineRoot root;
  const std::u16string cases[] = {
      u"C:\\Missing\\a.log",       u"c:/Missing/a.log",        u"C:\\Missing\\\\a.log",
      u"C:\\Missing\\.\\a.log",    u"C:\\Missing\\b\\..\\a.log", u"C:\\Missing\\..\\..\\a.log",
      u"C:\\Missing\\a.log.",      u"C:\\Missing\\a \\b",      u"C:\\Missing\\.hidden",
      u"C:\\Missing\\a|b",         u"C:\\Missing\\",           u"C:\\Missing\\ ",
      u"\\Missing\\a.log",         u"\\\\?\\D:\\Missing\\a",   u"C:\\Missing\\Gr\u00f6\u00dfe \U0001D11E",
      std::u16string(u"C:\\Missing\\") + char16_t(0xD800), u"C:Missing\\a", u"C:\\Missing\\a:b",
  };
  for (const std::u16string& path : cases) {
    const platform::MappedPath walked = platform::TryMapWindowsPath(path);
    const platform::MappedPath spelled = platform::TryMapWindowsPath(path, platform::CaseLookup::kAsSpelled);
    EXPECT_EQ(spelled.error, walked.error) << platform::ToUtf8(path);
    EXPECT_EQ(spelled.path, walked.path) << platform::ToUtf8(path);
  }
}

}  // namespace
