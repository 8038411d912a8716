// Modules: the order of static construction, DllMain and static destruction, load counts,
// Windows paths, exports and resources, with a real module built by the tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <moduleresources.h>

#include "testing/machine_root.h"
#include "utf.h"

namespace {

// QX_BUILD_DIR must be set before this is called, because a std::string cannot be built from the
// null getenv gives for an unset variable.
std::string ModulePath() { return std::string(std::getenv("QX_BUILD_DIR")) + "/platform/testmodules/QXTestModule.dll"; }

// Test and module talk through the environment and a file: the fixture names a log under a fresh
// root, loading and unloading add lines to it, and the tests compare those lines in order.
class Modules : public ::testing::Test {
 protected:
  // The variable has to be in place before Load(), since the first line is logged during the load
  // itself.
  void SetUp() override {
    mLog = mRoot.path() + "/module.log";
    setenv("QX_TEST_MODULE_LOG", mLog.c_str(), 1);
  }
  // Both variables go, even though one test alone sets the second, so a refusal cannot carry over
  // into a later test in the same process.
  void TearDown() override {
    unsetenv("QX_TEST_MODULE_LOG");
    unsetenv("QX_TEST_MODULE_REFUSE");
  }
  // Reads the whole file again on each call, so a test can compare the log before and after a
  // free. A file that does not exist gives an empty list.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream f(mLog);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
  // Each successful call adds a reference, which the test has to give back with FreeLibrary.
  HMODULE Load() { return LoadLibraryW(platform::ToUtf16(ModulePath()).c_str()); }

  qxtesting::ScopedMachineRoot mRoot;
  std::string mLog;
};

using Lines = std::vector<std::string>;

TEST_F(Modules, DllMainRunsAfterStaticConstructionAndBeforeStaticDestruction) {
  HMODULE module = Load();
  ASSERT_NE(module, nullptr) << GetLastError();
  // The number is the reason passed to DllMain: 1 is DLL_PROCESS_ATTACH and 0 is
  // DLL_PROCESS_DETACH.
  EXPECT_EQ(Log(), (Lines{"construct", "DllMain 1"}));
  auto instance = reinterpret_cast<HINSTANCE (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "QxTestModuleInstance")));
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance(), module);  // DllMain sees the handle LoadLibraryW returns
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_EQ(Log(), (Lines{"construct", "DllMain 1", "DllMain 0", "destroy"}));
}

TEST_F(Modules, LoadsAreCountedAndOnlyTheLastFreeUnloads) {
  HMODULE first = Load();
  HMODULE second = Load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  HMODULE third = nullptr;
  // With flags 0 this takes a reference of its own, so with the two loads the count is three. The
  // bare name matches without regard to case.
  ASSERT_TRUE(GetModuleHandleExW(0, u"qxtestmodule.DLL", &third));
  EXPECT_EQ(third, first);
  // All three handles are equal, so freeing `first` repeatedly gives back the references of the
  // others too. After two frees one is left and the log must not have grown.
  ASSERT_TRUE(FreeLibrary(first));
  ASSERT_TRUE(FreeLibrary(first));
  EXPECT_EQ(Log(), (Lines{"construct", "DllMain 1"}));
  ASSERT_TRUE(FreeLibrary(first));
  EXPECT_EQ(Log(), (Lines{"construct", "DllMain 1", "DllMain 0", "destroy"}));
  // Clearing the error first keeps a stale code from satisfying the check below.
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetModuleHandleW(u"QXTestModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// A refused attach still gets its detach call and static destruction, so the log shows a full life
// although the caller receives no handle.
TEST_F(Modules, AttachRefusedUnloadsAtOnceAndFailsWithDllInitFailed) {
  setenv("QX_TEST_MODULE_REFUSE", "1", 1);
  EXPECT_EQ(Load(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(Log(), (Lines{"construct", "DllMain 1", "DllMain 0", "destroy"}));
}

TEST_F(Modules, LoadErrors) {
  std::filesystem::create_directories(mRoot.path() + "/C");
  std::ofstream(mRoot.path() + "/C/notamodule.dll") << "just text";
  struct Case {
    std::u16string path;
    DWORD error;
  } cases[] = {
      {u"C:\\missing.dll", ERROR_MOD_NOT_FOUND},
      {u"/nonexistent/dir/x.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\NotAModule.DLL", ERROR_BAD_EXE_FORMAT},
      {u"\\\\server\\share\\x.dll", ERROR_BAD_PATHNAME},
  };
  // The third case asks for NotAModule.DLL while the disk has notamodule.dll: the lookup ignores
  // case, so the error is about the content and not a missing file.
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.path.c_str()), nullptr) << platform::ToUtf8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << platform::ToUtf8(c.path);
  }
}

TEST_F(Modules, WindowsPathsMapUnderTheRootWithoutRegardToCase) {
  const std::string dir = mRoot.path() + "/C/Program Files/Quexal";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ModulePath(), dir + "/QXTestModule.dll");
  // The `.` drops out and `sub\..` cancels itself although no such folder exists; what remains
  // differs from the file on disk in case alone.
  HMODULE module = LoadLibraryW(u"c:\\PROGRAM FILES\\quexal\\.\\sub\\..\\qxtestmodule.dll");
  ASSERT_NE(module, nullptr) << GetLastError();

  // The reported name takes its case from the disk, not from the string passed to LoadLibraryW.
  const std::u16string expected = u"C:\\Program Files\\Quexal\\QXTestModule.dll";
  WCHAR name[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(module, name, MAX_PATH), expected.size());
  EXPECT_EQ(std::u16string(name), expected);
  EXPECT_EQ(GetModuleHandleW(expected.c_str()), module);

  // Too small: truncated and terminated, nSize returned, ERROR_INSUFFICIENT_BUFFER.
  WCHAR small[8];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(module, small, 8), 8u);
  // Eight units hold seven characters and the null, so the text is `C:\Prog`.
  EXPECT_EQ(std::u16string(small), expected.substr(0, 7));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // A POSIX path keeps its spelling; the program's own name is a POSIX path too.
  EXPECT_GT(GetModuleFileNameW(nullptr, name, MAX_PATH), 0u);
  EXPECT_EQ(name[0], u'/');
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, GetProcAddressFindsOnlyTheModulesOwnExports) {
  HMODULE module = Load();
  ASSERT_NE(module, nullptr);
  EXPECT_NE(GetProcAddress(module, "DllMain"), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The module links the platform, but the platform's functions are not its exports.
  EXPECT_EQ(GetProcAddress(module, "RegCloseKey"), nullptr);
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(1)), nullptr);  // no ordinals
  // GetModuleHandleExW from an address gives the module the address lies in.
  HMODULE owner = nullptr;
  // UNCHANGED_REFCOUNT means `owner` carries no reference, so the single FreeLibrary below
  // balances the single Load().
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(GetProcAddress(module, "DllMain")), &owner));
  EXPECT_EQ(owner, module);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, ResourcesAreFoundByTypeAndName) {
  HMODULE module = Load();
  ASSERT_NE(module, nullptr);
  // "#101" is the string form of integer id 101, and types match without regard to case. The two
  // missing names fail under a type that exists, which gives a different error from a missing
  // type. The BLOB data needs an explicit length because it starts with a null byte.
  struct Case {
    LPCWSTR name;
    LPCWSTR type;
    std::string data;  // empty: not found
    DWORD error;
  } cases[] = {
      {MAKEINTRESOURCEW(101), u"REGISTRY", "HKCR\n{\n}\n", 0},
      {u"#101", u"registry", "HKCR\n{\n}\n", 0},
      {u"named", u"BLOB", std::string("\0\1\2\3\xFF", 5), 0},
      {MAKEINTRESOURCEW(102), u"REGISTRY", "", ERROR_RESOURCE_NAME_NOT_FOUND},
      {u"Named", u"REGISTRY", "", ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEW(1), u"TYPELIB", "", ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    HRSRC found = FindResourceW(module, c.name, c.type);
    if (c.error) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(found, nullptr);
    const void* data = LockResource(LoadResource(module, found));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(data), SizeofResource(module, found)), c.data);
  }
  // A module without a resource table: the program.
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), u"TYPELIB"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, LoadStringCopiesTruncatesOrPointsIntoTheModule) {
  HMODULE module = Load();
  ASSERT_NE(module, nullptr);
  WCHAR buf[32];
  EXPECT_EQ(LoadStringW(module, 100, buf, 32), 12);
  EXPECT_EQ(std::u16string(buf), u"QXTestModule");
  // Room for five units gives four characters and a null; the return value leaves out the null.
  EXPECT_EQ(LoadStringW(module, 100, buf, 5), 4);
  EXPECT_EQ(std::u16string(buf), u"QXTe");
  const WCHAR* direct = nullptr;
  // A size of 0 turns the buffer argument into the address of a pointer, which is set to the text
  // inside the module. That text is read by its returned length and must not be used after
  // FreeLibrary.
  EXPECT_EQ(LoadStringW(module, 100, reinterpret_cast<LPWSTR>(&direct), 0), 12);
  EXPECT_EQ(std::u16string(direct, 12), u"QXTestModule");
  // The marker shows that a failed lookup still writes an empty string.
  buf[0] = u'x';
  EXPECT_EQ(LoadStringW(module, 99, buf, 32), 0);
  EXPECT_EQ(buf[0], 0);
  // An empty string and a missing id both return 0, so the result alone cannot tell them apart.
  EXPECT_EQ(LoadStringW(module, 7, buf, 32), 0);  // present but empty
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
