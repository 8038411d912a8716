// CCommonLog::LogInit and ReadConfiguration: registry values, defaults, the folder and the
// file mutex.
#include <holders.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/tests/support/common_log_fixture.h"

using namespace logtest;

namespace {

// One value to store before the test. The data is raw bytes, independent of the type, so a case
// can pair a type with data that does not fit it, such as a REG_SZ without its terminator.
struct RegValue {
  std::u16string name;
  DWORD type;
  Bytes data;
};

// Least significant byte first, as REG_DWORD data is stored: 524288 (0x80000) becomes 00 00 08 00.
Bytes Dword(DWORD value) { return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}; }
// The terminator is part of the stored data; FolderUnterminated calls Utf16Bytes directly to leave
// it out.
Bytes Sz(const std::u16string& text) { return Utf16Bytes(text + u'\0'); }

// Overrides of the base values, named after the log or after log and module. They are in upper
// case though the tests pass QXWBEMServer and QXWmiDiskTEvt.DLL; registry value names ignore case.
const std::u16string kLevelForLog = u"LogLevel (QXWBEMSERVER)";
const std::u16string kLevelForModule = u"LogLevel (QXWBEMSERVER:QXWMIDISKTEVT.DLL)";
const std::u16string kSizeForLog = u"LogMaxSize (QXWBEMSERVER)";

// Registry content and what must come out of it. `level`, `maxSize` and `folder` are the values in
// use after LogInit, defaults included.
struct ConfigCase {
  const char* name;
  bool createKey;
  std::vector<RegValue> values;
  LONG level;
  DWORD maxSize;
  const char16_t* folder;  // nullptr: the default folder
  // 0 when the key is missing, or when folder, level and size are all accepted;
  // ERROR_INVALID_PARAMETER as soon as one of the three is missing or refused, even though the
  // accepted ones are still used. A missing override does not count: AllAccepted has none.
  DWORD status;            // of ReadConfiguration
};

class CommonLogConfigTest : public CommonLogTest, public ::testing::WithParamInterface<ConfigCase> {
 protected:
  void SetUp() override {
    CreateFolder(u"C:\\Logs");
    // A "folder" whose log file can't be created: the file name is taken by a folder.
    CreateFolder(u"C:\\Taken");
    CreateFolder(u"C:\\Taken\\QXWBEMServer.log");
  }
};

TEST_P(CommonLogConfigTest, ReadsLevelSizeAndFolder) {
  const ConfigCase& c = GetParam();
  if (c.createKey) CreateKey(kCommonLogKey);
  for (const RegValue& v : c.values) SetRegistryValue(kCommonLogKey, v.name, v.type, v.data);

  CCommonLog log;
  std::basic_string<WCHAR> folder;
  // Level and size start at 0, which no case expects, so the defaults must be written by
  // ReadConfiguration itself, even when it returns an error. The folder is checked only through
  // BasePath after LogInit.
  LONG level = 0;
  DWORD maxSize = 0;
  EXPECT_EQ(log.ReadConfiguration(TEXT("QXWBEMServer"), TEXT("QXWmiDiskTEvt.DLL"), folder, level, maxSize), c.status);
  EXPECT_EQ(level, c.level);
  EXPECT_EQ(maxSize, c.maxSize);

  // An incomplete or refused configuration does not fail LogInit; defaults stand in for what was
  // not accepted.
  ASSERT_EQ(Init(log), 0u);
  EXPECT_EQ(log.Level(), c.level);
  EXPECT_EQ(log.MaxSize(), c.maxSize);
  const std::u16string usedFolder = c.folder ? std::u16string(c.folder) : DefaultFolder();
  EXPECT_EQ(Utf8(log.BasePath()), Utf8(usedFolder + u"QXWBEMServer"));
  EXPECT_EQ(Utf8(log.LogName()), "QXWBEMServer");
  EXPECT_EQ(Utf8(log.ModuleName()), "QXWmiDiskTEvt.DLL");
  EXPECT_TRUE(FileExists(usedFolder + u"QXWBEMServer.log"));
  // The file mutex exists under the name derived from that folder.
  const std::u16string mutexName = CCommonLog::FileMutexName(usedFolder, TEXT("QXWBEMServer"));
  // OpenMutexW never creates a mutex, so success proves that one exists under this name while
  // `log` is alive.
  unique_handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str()));
  EXPECT_TRUE(mutex) << Utf8(mutexName);
}

// The defaults are level 3 and size 2097152. Levels 0 and 6 are refused and 5 is accepted; size
// 33554432 is accepted and 33554433 refused. Levels are taken in the order base value, log,
// module, and a missing or refused link ends the chain with the last accepted one: 4, 9, 1 gives
// 4, while 4, 2 and a string give 2. LevelZero, LevelSix and LevelAsString add a valid override of
// 1, so the expected 3 shows that an override is not used without a valid base value.
const ConfigCase kConfigCases[] = {
    {"MissingKey", false, {}, 3, 2097152, nullptr, 0},
    {"EveryValueMissing", true, {}, 3, 2097152, nullptr, ERROR_INVALID_PARAMETER},
    {"AllAccepted",
     true,
     {{u"LogFolder", REG_SZ, Sz(u"C:\\Logs")}, {u"LogLevel", REG_DWORD, Dword(4)}, {u"LogMaxSize", REG_DWORD, Dword(524288)}},
     4,
     524288,
     u"C:\\Logs\\",
     0},
    {"FolderWithTrailingBackslash",
     true,
     {{u"LogFolder", REG_SZ, Sz(u"C:\\Logs\\")}, {u"LogLevel", REG_DWORD, Dword(4)}, {u"LogMaxSize", REG_DWORD, Dword(524288)}},
     4,
     524288,
     u"C:\\Logs\\",
     0},
    {"FolderAsExpandSzIsNotExpanded",
     true,
     {{u"LogFolder", REG_EXPAND_SZ, Sz(u"%SystemRoot%\\Logs")}},
     3,
     2097152,
     nullptr,  // "%SystemRoot%\Logs\" does not exist: the default folder is used
     ERROR_INVALID_PARAMETER},
    {"FolderThatDoesNotExist", true, {{u"LogFolder", REG_SZ, Sz(u"C:\\Nowhere")}}, 3, 2097152, nullptr,
     ERROR_INVALID_PARAMETER},
    {"FolderThatCannotHoldTheFile", true, {{u"LogFolder", REG_SZ, Sz(u"C:\\Taken")}}, 3, 2097152, nullptr,
     ERROR_INVALID_PARAMETER},
    {"FolderWrongType", true, {{u"LogFolder", REG_DWORD, Dword(1)}}, 3, 2097152, nullptr, ERROR_INVALID_PARAMETER},
    {"FolderUnterminated",
     true,
     {{u"LogFolder", REG_SZ, Utf16Bytes(u"C:\\Logs")}},
     3,
     2097152,
     nullptr,
     ERROR_INVALID_PARAMETER},
    {"LevelZero", true, {{u"LogLevel", REG_DWORD, Dword(0)}, {kLevelForLog, REG_DWORD, Dword(1)}}, 3, 2097152,
     nullptr, ERROR_INVALID_PARAMETER},
    {"LevelSix", true, {{u"LogLevel", REG_DWORD, Dword(6)}, {kLevelForLog, REG_DWORD, Dword(1)}}, 3, 2097152, nullptr,
     ERROR_INVALID_PARAMETER},
    {"LevelHuge", true, {{u"LogLevel", REG_DWORD, Dword(0xFFFFFFFF)}}, 3, 2097152, nullptr, ERROR_INVALID_PARAMETER},
    {"LevelAsString", true, {{u"LogLevel", REG_SZ, Sz(u"2")}, {kLevelForLog, REG_DWORD, Dword(1)}}, 3, 2097152,
     nullptr, ERROR_INVALID_PARAMETER},
    {"LevelAsBinary", true, {{u"LogLevel", REG_BINARY, Bytes{2, 0, 0, 0}}}, 3, 2097152, nullptr,
     ERROR_INVALID_PARAMETER},
    {"LevelAsQword", true, {{u"LogLevel", REG_QWORD, Bytes{2, 0, 0, 0, 0, 0, 0, 0}}}, 3, 2097152, nullptr,
     ERROR_INVALID_PARAMETER},
    {"LevelOverrideForLog", true, {{u"LogLevel", REG_DWORD, Dword(4)}, {kLevelForLog, REG_DWORD, Dword(2)}}, 2,
     2097152, nullptr, ERROR_INVALID_PARAMETER},
    {"LevelOverrideForModule",
     true,
     {{u"LogLevel", REG_DWORD, Dword(4)}, {kLevelForLog, REG_DWORD, Dword(2)}, {kLevelForModule, REG_DWORD, Dword(5)}},
     5,
     2097152,
     nullptr,
     ERROR_INVALID_PARAMETER},
    {"RejectedLogOverrideEndsTheChain",
     true,
     {{u"LogLevel", REG_DWORD, Dword(4)}, {kLevelForLog, REG_DWORD, Dword(9)}, {kLevelForModule, REG_DWORD, Dword(1)}},
     4,
     2097152,
     nullptr,
     ERROR_INVALID_PARAMETER},
    {"MissingLogOverrideEndsTheChain",
     true,
     {{u"LogLevel", REG_DWORD, Dword(4)}, {kLevelForModule, REG_DWORD, Dword(1)}},
     4,
     2097152,
     nullptr,
     ERROR_INVALID_PARAMETER},
    {"RejectedModuleOverrideKeepsLogOverride",
     true,
     {{u"LogLevel", REG_DWORD, Dword(4)}, {kLevelForLog, REG_DWORD, Dword(2)}, {kLevelForModule, REG_SZ, Sz(u"1")}},
     2,
     2097152,
     nullptr,
     ERROR_INVALID_PARAMETER},
    {"SizeTooSmall", true, {{u"LogMaxSize", REG_DWORD, Dword(100000)}}, 3, 2097152, nullptr, ERROR_INVALID_PARAMETER},
    {"SizeZero", true, {{u"LogMaxSize", REG_DWORD, Dword(0)}}, 3, 2097152, nullptr, ERROR_INVALID_PARAMETER},
    {"SizeHuge", true, {{u"LogMaxSize", REG_DWORD, Dword(0xFFFFFFFF)}}, 3, 2097152, nullptr, ERROR_INVALID_PARAMETER},
    {"SizeJustAboveMaximum", true, {{u"LogMaxSize", REG_DWORD, Dword(33554433)}}, 3, 2097152, nullptr,
     ERROR_INVALID_PARAMETER},
    {"SizeMaximum", true, {{u"LogMaxSize", REG_DWORD, Dword(33554432)}}, 3, 33554432, nullptr,
     ERROR_INVALID_PARAMETER},
    {"SizeWrongType", true, {{u"LogMaxSize", REG_SZ, Sz(u"524288")}}, 3, 2097152, nullptr, ERROR_INVALID_PARAMETER},
    {"SizeOverride", true, {{u"LogMaxSize", REG_DWORD, Dword(524288)}, {kSizeForLog, REG_DWORD, Dword(1048576)}}, 3,
     1048576, nullptr, ERROR_INVALID_PARAMETER},
    {"SizeOverrideRejected", true, {{u"LogMaxSize", REG_DWORD, Dword(524288)}, {kSizeForLog, REG_DWORD, Dword(100)}},
     3, 524288, nullptr, ERROR_INVALID_PARAMETER},
    {"SizeOverrideNeedsSize", true, {{kSizeForLog, REG_DWORD, Dword(1048576)}}, 3, 2097152, nullptr,
     ERROR_INVALID_PARAMETER},
};

// The case name becomes the end of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, CommonLogConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

using CommonLogInitTest = CommonLogTest;

// At the default level 3 LogInit writes no line of its own; the next two tests show that levels 2
// and 1 do.
TEST_F(CommonLogInitTest, DefaultsNeedNoAnnouncement) {
  CCommonLog log;
  EXPECT_EQ(Init(log), 0u);
  EXPECT_EQ(Utf8(log.BasePath()), Utf8(WindowsDirectory() + u"\\system32\\wbem\\logs\\QXWBEMServer"));
  EXPECT_EQ(ReadText(LogPath()), u"");
  unique_handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\C:WINDOWSSYSTEM32WBEMLOGSQXWBEMSERVER"));
  EXPECT_TRUE(mutex);
}

TEST_F(CommonLogInitTest, VerboseLevelIsAnnounced) {
  SetLevel(2);
  CCommonLog log;
  EXPECT_EQ(Init(log), 0u);
  const std::vector<std::u16string> lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  const std::u16string expected =
      u" [Verbose] QXWmiDiskTEvt.DLL!CCommonLog::LogInit| A logging interface is initialized "
      u"(Module=\"QXWmiDiskTEvt.DLL\", Level=Verbose, size=2097152)";
  // Guards the substr below, which throws on a line shorter than 23 characters; the expected text
  // is far longer. What precedes the level is not compared.
  ASSERT_GE(lines[0].size(), expected.size());
  EXPECT_EQ(Utf8(lines[0].substr(23)), Utf8(expected));
}

TEST_F(CommonLogInitTest, DebugLevelIsAnnouncedByItsName) {
  SetLevel(1);
  SetMaxSize(524288);
  CCommonLog log;
  EXPECT_EQ(Init(log), 0u);
  const std::vector<std::u16string> lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u"(Module=\"QXWmiDiskTEvt.DLL\", Level=Debug, size=524288)"), std::u16string::npos);
}

TEST_F(CommonLogInitTest, FileMutexNameComesFromFolderAndLogName) {
  EXPECT_EQ(Utf8(CCommonLog::FileMutexName(u"D:\\Logs\\", TEXT("QXWBEMServer"))), "Global\\D:LOGSQXWBEMSERVER");
  EXPECT_EQ(Utf8(CCommonLog::FileMutexName(u"C:\\WINDOWS\\system32\\wbem\\logs\\", TEXT("QXWBEMServer"))),
            "Global\\C:WINDOWSSYSTEM32WBEMLOGSQXWBEMSERVER");
}

TEST_F(CommonLogInitTest, NoUsableFolderLeavesTheLogSilent) {
  SetRegistryString(kCommonLogKey, u"LogFolder", u"C:\\Nowhere");
  SetLevel(2);
  CreateFolder(LogPath());  // the default folder can't hold the file either
  CCommonLog log;
  EXPECT_NE(Init(log), 0u);
  EXPECT_EQ(log.Level(), CCommonLog::kLevelSilent);
  EXPECT_EQ(log.FileMutex(), nullptr);
  // A silent log drops the line and still returns 0, so the caller sees no error for a lost
  // message.
  EXPECT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("lost")), 0u);
}

TEST_F(CommonLogInitTest, FileMutexThatCannotBeCreatedLeavesTheLogSilent) {
  // An event holds the mutex's name.
  unique_handle squatter(CreateEventW(nullptr, TRUE, FALSE, u"Global\\C:WINDOWSSYSTEM32WBEMLOGSQXWBEMSERVER"));
  ASSERT_TRUE(squatter);
  // Level 2 would normally produce the announcement line, so the empty file checked at the end
  // shows that not even this was written.
  SetLevel(2);
  CCommonLog log;
  // Named mutexes and events share one namespace, so creating a mutex under a name held by an
  // event fails with this error.
  EXPECT_EQ(Init(log), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // After this failure the base path is only a marker: no file of that name may appear, as checked
  // below.
  EXPECT_EQ(Utf8(log.BasePath()), "QXCommonLog_MutexError");
  EXPECT_EQ(log.MaxSize(), 1024u);
  EXPECT_EQ(log.Level(), CCommonLog::kLevelSilent);
  EXPECT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("lost")), 0u);
  EXPECT_FALSE(FileExists(u"QXCommonLog_MutexError.log"));
  EXPECT_EQ(ReadText(LogPath()), u"");
}

TEST_F(CommonLogInitTest, FailedReInitSilencesAConfiguredLog) {
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("before")), 0u);
  // The second LogInit closes the file mutex; with its name taken it can't make a new one.
  unique_handle squatter;
  {
    // The name belongs to the new folder C:\Logs, because the default folder's name is still held
    // by the mutex of `log`, and an event could not be created under it.
    const std::u16string name = u"Global\\C:LOGSQXWBEMSERVER";
    CreateFolder(u"C:\\Logs");
    SetRegistryString(kCommonLogKey, u"LogFolder", u"C:\\Logs");
    squatter.reset(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(squatter);
  }
  EXPECT_EQ(Init(log), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(log.Level(), CCommonLog::kLevelSilent);
  EXPECT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("after")), 0u);
  // The old file still has just the line "before": after a failed second LogInit the log does not
  // go on writing to its previous file.
  EXPECT_EQ(ReadLines(LogPath()).size(), 1u);
  EXPECT_FALSE(FileExists(u"QXCommonLog_MutexError.log"));
}

TEST_F(CommonLogInitTest, ReInitReadsTheNewConfiguration) {
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  HANDLE entryMutex = log.EntryMutex();
  CreateFolder(u"C:\\Logs");
  SetRegistryString(kCommonLogKey, u"LogFolder", u"C:\\Logs");
  SetLevel(4);
  ASSERT_EQ(Init(log), 0u);
  EXPECT_EQ(log.EntryMutex(), entryMutex) << "the entry mutex is made once";
  EXPECT_EQ(log.Level(), 4);
  EXPECT_EQ(Utf8(log.BasePath()), "C:\\Logs\\QXWBEMServer");
  EXPECT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("moved")), 0u);
  // One line, the one just written: level 4 adds no announcement, and the count shows that the
  // line went to the new folder.
  EXPECT_EQ(ReadLines(u"C:\\Logs\\QXWBEMServer.log").size(), 1u);
}

}  // namespace
