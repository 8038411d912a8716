// CServerLog: configuration, line format, filtering, trimming and the semaphore.
#include "logging/server_log.h"

#include <holders.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/tests/support/log_test_support.h"
#include "testing/machine_root.h"
#include "testing/test_account.h"

using namespace logtest;

namespace {

// Drives CServerLog through registry values and prepared log files, then checks the returned
// statuses and the exact bytes in the log. Configuration, line format and filtering run from
// tables of cases, while trimming and the semaphore have tests of their own. The fixture supplies
// the machine root and the usual setup. Registry values are set before Init, and an old log file
// has to be in place before the call that may trim it.
const std::u16string kKey = u"Software\\Quexal\\WBEM\\ServerLOGGING";

// Type and raw data are given separately, so a case can store data that doesn't fit its type, such
// as a string without a terminator.
struct RegValue {
  std::u16string name;
  DWORD type;
  Bytes data;
};

// Lowest byte first, as the registry stores a REG_DWORD: 5 becomes 05 00 00 00.
Bytes Dword(DWORD value) { return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}; }
// The terminating null is part of the stored data, as is usual for REG_SZ.
Bytes Sz(const std::u16string& text) { return Utf16Bytes(text + u'\0'); }
Bytes Unterminated(const std::u16string& text) { return Utf16Bytes(text); }

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }


class ServerLogTest : public ::testing::Test {
 protected:
  std::u16string DefaultPath() const { return WindowsDirectory() + u"\\system32\\wbem\\logs\\qxwbems.log"; }
  std::u16string LogsFolder() const { return WindowsDirectory() + u"\\system32\\wbem\\logs"; }

  // Points the log at `path` with the given level and kinds, and initialises `log`.
  void Configure(CServerLog& log, const std::u16string& path, DWORD level = 1, DWORD kinds = 7) {
    SetRegistryString(kKey, u"LOGFILENAME", path);
    SetRegistryDword(kKey, u"LEVEL", level);
    SetRegistryDword(kKey, u"TYPE", kinds);
    log.SetSource(TEXT("Test::"));
    // ASSERT_EQ returns from the function it stands in, so this helper has to return void. Tests
    // that expect Init to fail can't use it.
    ASSERT_EQ(log.Init(), 0u);
  }

  // A missing file reads as empty text, so "no file" and "no line written" look the same to a
  // caller; NothingIsWrittenBeforeInit checks for the file itself.
  std::string ReadLog(const std::u16string& path) { return FileExists(path) ? AsText(ReadFileBytes(path)) : ""; }

  // As a member it outlives the logs and handles that are local to a test's body.
  qxtesting::ScopedMachineRoot mRoot;
};

// --- Configuration -------------------------------------------------------------------------

struct ConfigCase {
  // Becomes the test's name suffix, so it has to be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  bool createKey;
  std::vector<RegValue> values;
  const char16_t* path;  // nullptr: the default path
  LONG verbosity;
  DWORD kinds;
  DWORD initStatus;
};

class ServerLogConfigTest : public ServerLogTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ServerLogConfigTest, ReadsValuesWithDefaults) {
  const ConfigCase& c = GetParam();
  // Tells an absent key from one without values: this is the only difference between the NoKey and
  // EmptyKey cases.
  if (c.createKey) CreateKey(kKey);
  for (const RegValue& v : c.values) SetRegistryValue(kKey, v.name, v.type, v.data);

  CServerLog log;
  EXPECT_EQ(log.Init(), c.initStatus);
  // A failed Init has to leave the path empty; otherwise the case's path applies, or the default
  // where the case gives none.
  const std::u16string expectedPath = c.initStatus != 0 ? u"" : c.path ? std::u16string(c.path) : DefaultPath();
  EXPECT_EQ(Utf8(log.FilePath()), Utf8(expectedPath));
  EXPECT_EQ(log.Verbosity(), c.verbosity);
  EXPECT_EQ(log.KindMask(), c.kinds);

  if (c.initStatus == 0) {
    // The semaphore's name is the path without backslashes, in upper case, with no prefix.
    std::u16string name;
    // C:\x.log becomes C:X.LOG. Only a to z are raised, which is enough for the paths in the
    // table.
    for (char16_t ch : expectedPath)
      if (ch != u'\\') name.push_back(ch >= u'a' && ch <= u'z' ? ch - u'a' + u'A' : ch);
    // Opening, unlike creating, fails if the name doesn't exist, so success shows that Init made
    // the semaphore. `log` has to be still alive here, as a named object goes away with its last
    // handle.
    unique_handle semaphore(OpenSemaphoreW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_TRUE(semaphore) << Utf8(name) << ": error " << GetLastError();
  }
}

// The defaults are level 1 and kinds 7. LEVEL and TYPE count only if LOGFILENAME is a string, and
// each keeps its default if its own type isn't REG_DWORD. LEVEL is read as signed, so 0xFFFFFFFF
// gives -1. An empty file name, unlike a missing one, is an error that leaves level and kinds at
// 0.
const ConfigCase kConfigCases[] = {
    {"NoKey", false, {}, nullptr, 1, 7, 0},
    {"EmptyKey", true, {}, nullptr, 1, 7, 0},
    {"FileNameOnly", true, {{u"LOGFILENAME", REG_SZ, Sz(u"C:\\Logs\\server.log")}}, u"C:\\Logs\\server.log", 1, 7, 0},
    {"FileNameExpandSzIsNotExpanded",
     true,
     {{u"LOGFILENAME", REG_EXPAND_SZ, Sz(u"%SystemRoot%\\srv.log")}},
     u"%SystemRoot%\\srv.log",
     1,
     7,
     0},
    {"LevelAndType",
     true,
     {{u"LOGFILENAME", REG_SZ, Sz(u"C:\\x.log")}, {u"LEVEL", REG_DWORD, Dword(5)}, {u"TYPE", REG_DWORD, Dword(3)}},
     u"C:\\x.log",
     5,
     3,
     0},
    {"LevelAndTypeNeedFileName",
     true,
     {{u"LEVEL", REG_DWORD, Dword(5)}, {u"TYPE", REG_DWORD, Dword(3)}},
     nullptr,
     1,
     7,
     0},
    {"AnyNumberIsTaken",
     true,
     {{u"LOGFILENAME", REG_SZ, Sz(u"C:\\x.log")},
      {u"LEVEL", REG_DWORD, Dword(0xFFFFFFFF)},
      {u"TYPE", REG_DWORD, Dword(0)}},
     u"C:\\x.log",
     -1,
     0,
     0},
    {"LevelAsStringIsIgnored",
     true,
     {{u"LOGFILENAME", REG_SZ, Sz(u"C:\\x.log")}, {u"LEVEL", REG_SZ, Sz(u"5")}},
     u"C:\\x.log",
     1,
     7,
     0},
    {"TypeAsBinaryIsIgnored",
     true,
     {{u"LOGFILENAME", REG_SZ, Sz(u"C:\\x.log")}, {u"TYPE", REG_BINARY, Bytes{3, 0, 0, 0}}},
     u"C:\\x.log",
     1,
     7,
     0},
    {"TypeAsQwordIsIgnored",
     true,
     {{u"LOGFILENAME", REG_SZ, Sz(u"C:\\x.log")}, {u"TYPE", REG_QWORD, Bytes{3, 0, 0, 0, 0, 0, 0, 0}}},
     u"C:\\x.log",
     1,
     7,
     0},
    {"FileNameNotAString",
     true,
     {{u"LOGFILENAME", REG_DWORD, Dword(5)}, {u"LEVEL", REG_DWORD, Dword(5)}},
     nullptr,
     1,
     7,
     0},
    {"FileNameWithoutTerminatorIsTakenAsStored",
     true,
     {{u"LOGFILENAME", REG_SZ, Unterminated(u"C:\\x.log")}, {u"LEVEL", REG_DWORD, Dword(5)}},
     u"C:\\x.log",
     5,
     7,
     0},
    {"EmptyFileNameKeepsTheLogSilent", true, {{u"LOGFILENAME", REG_SZ, Sz(u"")}}, u"", 0, 0, ERROR_INVALID_PARAMETER},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServerLogConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerLogTest, DefaultsWriteErrorsToTheWindowsLogsFolder) {
  CServerLog log;
  log.SetSource(TEXT("Mutex::"));
  ASSERT_EQ(log.Init(), 0u);
  // The source is put before the message without a separator, so the "::" has to come from
  // SetSource.
  EXPECT_EQ(log.LogError(TEXT("CreateSemaphore(Mutex) failed.  Last error:  %d"), 8), 0u);
  const std::vector<std::string> lines = SplitLines(ReadLog(DefaultPath()));
  ASSERT_EQ(lines.size(), 1u);
  std::string kind, text;
  ASSERT_TRUE(ParseServerLine(lines[0], &kind, &text)) << lines[0];
  EXPECT_EQ(kind, "Error");
  EXPECT_EQ(text, "Mutex::CreateSemaphore(Mutex) failed.  Last error:  8");
}

// The key is opened for reading and writing: an account whose registry store it may only read
// (the platform's store is a file of root's, readable by all here) keeps the defaults. The
// account is a real one, in a child process of its own.
TEST_F(ServerLogTest, AnAccountThatMayOnlyReadTheKeyGetsTheDefaults) {
  std::string whyNot;
  auto reader = qxtesting::ScopedTestAccount::Create("slog", {}, whyNot);
  if (!reader) GTEST_SKIP() << whyNot;
  CServerLog configured;
  Configure(configured, u"C:\\elsewhere.log", 5, 3);
  // Shows that the stored values take effect for this account. Without that, finding the defaults
  // in the child would prove nothing.
  ASSERT_EQ(configured.Verbosity(), 5);
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(mRoot.path(), error)) {
    const bool folder = entry.is_directory();
    // The folders are open to all, so the account can make the log and its semaphore; the
    // store stays root's, readable by others.
    std::filesystem::permissions(entry.path(), folder ? std::filesystem::perms::all : std::filesystem::perms::owner_all |
                                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }
  // The recursive walk visits what is below the root but not the root folder itself.
  std::filesystem::permissions(mRoot.path(), std::filesystem::perms::all);
  ASSERT_FALSE(error) << error.message();

  const std::u16string expected = DefaultPath();
  const int result = qxtesting::RunAs(*reader, [&expected] {
    CServerLog log;
    if (log.Init() != 0) return 1;
    if (log.FilePath() != expected) return 2;
    return log.Verbosity() == 1 && log.KindMask() == 7 ? 0 : 3;
  });
  EXPECT_EQ(result, 0) << "1: Init failed, 2: not the default file, 3: not the default level and kinds";
}

// --- Line format ---------------------------------------------------------------------------

struct FormatCase {
  const char* name;
  WORD year, month, day, hour, minute, second, milliseconds;
  // Kinds are numbers: 0 is written as Information, 1 as Warning and 2 as Error.
  DWORD kind;
  const char16_t* message;
  const char* line;
};

class ServerLogFormatTest : public ServerLogTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ServerLogFormatTest, WritesTheExactLine) {
  const FormatCase& c = GetParam();
  CServerLog log;
  Configure(log, DefaultPath(), 1, 7);
  // Has to stay in scope across Write, which stamps the line with this time.
  const ScopedFixedClock clock(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milliseconds);
  // Verbosity 1 doesn't exceed level 1 and mask 7 admits all three kinds, so no case is filtered
  // out.
  ASSERT_EQ(log.Write(c.kind, 1, c.message), 0u);
  EXPECT_EQ(ReadLog(DefaultPath()), c.line);
}

// The month comes first and the fields are padded with zeros, milliseconds to three digits (58
// gives 058). An empty message still makes a line. The last literal is split before "e" because a
// \x escape takes in every hex digit that follows, and "e" would be read as part of \x9f.
const FormatCase kFormatCases[] = {
    {"MutexError", 2012, 3, 14, 9, 26, 53, 58, 2, u"CreateSemaphore(Mutex) failed.  Last error:  8",
     " [03/14/2012 09:26:53:058] [Error] - Test::CreateSemaphore(Mutex) failed.  Last error:  8\r\n"},
    {"Midnight", 2009, 1, 2, 0, 4, 5, 7, 0, u"text", " [01/02/2009 00:04:05:007] [Information] - Test::text\r\n"},
    {"EndOfYear", 1999, 12, 31, 23, 59, 59, 999, 1, u"", " [12/31/1999 23:59:59:999] [Warning] - Test::\r\n"},
    {"NonAsciiAsCodePageBytes", 2012, 3, 14, 9, 26, 53, 58, 2, u"Gr\u00f6\u00dfe",
     " [03/14/2012 09:26:53:058] [Error] - Test::Gr\xc3\xb6\xc3\x9f"
     "e\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServerLogFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Filtering -----------------------------------------------------------------------------

struct FilterCase {
  const char* name;
  // Unsigned as stored in the registry, while a line's verbosity is signed; the two
  // SignedComparison cases rest on this.
  DWORD level;
  DWORD kinds;
  DWORD kind;
  LONG verbosity;
  // A filtered line still returns 0, so only `written` tells it from one that reached the file.
  DWORD status;
  bool written;
};

class ServerLogFilterTest : public ServerLogTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ServerLogFilterTest, WritesOnlyWhatLevelAndKindsAllow) {
  const FilterCase& c = GetParam();
  CServerLog log;
  Configure(log, DefaultPath(), c.level, c.kinds);
  EXPECT_EQ(log.Write(c.kind, c.verbosity, TEXT("message")), c.status);
  EXPECT_EQ(SplitLines(ReadLog(DefaultPath())).size(), c.written ? 1u : 0u);
}

// A line passes if its verbosity is at most the level and bit 1 << kind is set in the mask: mask 3
// admits kinds 0 and 1 and drops errors (kind 2, bit 4). With level -1, verbosity -2 is written
// and 0 is not. Kind 3 is refused even with every bit set.
const FilterCase kFilterCases[] = {
    {"DefaultsWriteErrors", 1, 7, 2, 1, 0, true},
    {"Type3DropsErrors", 1, 3, 2, 1, 0, false},
    {"Level0DropsEverything", 0, 7, 2, 1, 0, false},
    {"ErrorsOnly", 1, 4, 2, 1, 0, true},
    {"VerbosityAboveLevel", 1, 7, 0, 2, 0, false},
    {"VerbosityEqualToLevel", 5, 1, 0, 5, 0, true},
    {"MaskedWarning", 5, 1, 1, 5, 0, false},
    {"SignedComparisonBelow", 0xFFFFFFFF, 7, 0, -2, 0, true},
    {"SignedComparisonAbove", 0xFFFFFFFF, 7, 0, 0, 0, false},
    {"UnknownKindIsRefused", 1, 0xFFFFFFFF, 3, 0, ERROR_INVALID_PARAMETER, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServerLogFilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerLogTest, NothingIsWrittenBeforeInit) {
  CServerLog log;
  // Before Init a line is dropped with status 0, just as a filtered one is, so the caller sees no
  // error.
  EXPECT_EQ(log.LogError(TEXT("lost")), 0u);
  EXPECT_FALSE(FileExists(DefaultPath()));
}

// --- Trimming ------------------------------------------------------------------------------

// Lines of `lineLength` bytes (CR LF included), numbered, filling exactly `size` bytes; the
// last line takes up the remainder.
Bytes FilledLog(size_t size, size_t lineLength = 100) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) {
    std::string line = "old line " + std::to_string(n) + " ";
    // The last line gets only what is left: for 199999 bytes in lines of 100, 1999 full lines
    // leave 99.
    const size_t want = std::min(lineLength, size - text.size());
    // A remainder too short for the numbered text and CR LF is filled with 'z' instead: 10 bytes
    // become eight 'z' and CR LF. A single byte left over becomes one '.' without a line end.
    if (want < line.size() + 2) line = std::string(want >= 2 ? want - 2 : 0, 'z');
    line.resize(want >= 2 ? want - 2 : want, '.');
    if (want >= 2) line += "\r\n";
    text += line;
  }
  return Bytes(text.begin(), text.end());
}

// What trimming keeps of `bytes`: its last 100000 from just past their first CR LF.
std::string KeptPart(const Bytes& bytes) {
  // `bytes` has to hold at least kTrimKeep bytes, or the range would start before its beginning.
  const std::string tail(bytes.end() - CServerLog::kTrimKeep, bytes.end());
  const size_t boundary = tail.find("\r\n");
  return boundary == std::string::npos || boundary + 1 >= CServerLog::kTrimKeep ? "" : tail.substr(boundary + 2);
}

TEST_F(ServerLogTest, FileBelowThresholdIsNotTrimmed) {
  // One byte below the threshold. The new line takes the file past 200000 and nothing is cut,
  // because the size is checked before the line is added.
  const Bytes old = FilledLog(199999);
  WriteFileBytes(DefaultPath(), old);
  CServerLog log;
  Configure(log, DefaultPath());
  ASSERT_EQ(log.LogError(TEXT("new")), 0u);
  const std::string text = ReadLog(DefaultPath());
  // Also guards the substr below, which throws if its start lies past the end of the text.
  ASSERT_GT(text.size(), old.size());
  EXPECT_TRUE(text.compare(0, old.size(), AsText(old)) == 0) << "the old lines stay as they were";
  EXPECT_EQ(SplitLines(text.substr(old.size())).size(), 1u);
}

TEST_F(ServerLogTest, FileAtThresholdIsCutBackToWholeLinesBeforeTheNextLine) {
  const Bytes old = FilledLog(200000, 137);
  WriteFileBytes(DefaultPath(), old);
  CServerLog log;
  Configure(log, DefaultPath());
  ASSERT_EQ(log.LogError(TEXT("new")), 0u);

  const std::string text = ReadLog(DefaultPath());
  const std::string kept = KeptPart(old);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), CServerLog::kTrimKeep);
  ASSERT_GT(text.size(), kept.size());
  EXPECT_TRUE(text.compare(0, kept.size(), kept) == 0) << "the kept part is the old file's tail";
  EXPECT_EQ(text.compare(0, 9, "old line "), 0) << "the kept part begins with a whole line";
  std::string rest;
  const std::vector<std::string> newLines = SplitLines(text.substr(kept.size()), &rest);
  ASSERT_EQ(newLines.size(), 1u);
  EXPECT_TRUE(rest.empty());
  std::string newText;
  ASSERT_TRUE(ParseServerLine(newLines[0], nullptr, &newText));
  EXPECT_EQ(newText, "Test::new");
}

TEST_F(ServerLogTest, TailWithoutLineEndKeepsNothing) {
  // At the threshold but without any CR LF, so the tail has no place where a whole line could
  // start, and only the new line remains.
  WriteFileBytes(DefaultPath(), Bytes(200000, 'x'));
  CServerLog log;
  Configure(log, DefaultPath());
  ASSERT_EQ(log.LogError(TEXT("new")), 0u);
  const std::vector<std::string> lines = SplitLines(ReadLog(DefaultPath()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(ParseServerLine(lines[0], nullptr, nullptr));
}

TEST_F(ServerLogTest, StrayCarriageReturnIsNotALineBoundary) {
  // A CR inside a message must not make the kept part start in the middle of that line.
  Bytes old = FilledLog(200000);
  const size_t tailStart = old.size() - CServerLog::kTrimKeep;
  std::string text(old.begin(), old.end());
  // Lines of 100 bytes put the tail's start, byte 100000, at the start of a line whose CR LF is at
  // 100098. The kept part has to begin at 100100, not just after the lone CR at 100003.
  const size_t firstBoundary = text.find("\r\n", tailStart);
  ASSERT_NE(firstBoundary, std::string::npos);
  text[tailStart + 3] = '\r';  // a lone CR before the first CR LF of the tail
  ASSERT_LT(tailStart + 3, firstBoundary);
  old.assign(text.begin(), text.end());
  WriteFileBytes(DefaultPath(), old);

  CServerLog log;
  Configure(log, DefaultPath());
  // Trim is called directly, so the file can be compared as a whole, with no new line at its end.
  ASSERT_EQ(log.Trim(), 0u);
  EXPECT_TRUE(ReadLog(DefaultPath()) == text.substr(firstBoundary + 2));
}

TEST_F(ServerLogTest, TrimLeavesSmallFilesAlone) {
  CServerLog log;
  Configure(log, DefaultPath());
  // A missing file counts as nothing to trim, not as an error.
  EXPECT_EQ(log.Trim(), 0u);  // no file yet
  const Bytes old = FilledLog(5000);
  WriteFileBytes(DefaultPath(), old);
  EXPECT_EQ(log.Trim(), 0u);
  EXPECT_TRUE(ReadLog(DefaultPath()) == AsText(old));
}

TEST_F(ServerLogTest, LongMessageIsWrittenWhole) {
  CServerLog log;
  Configure(log, DefaultPath());
  // Longer than the 100000 bytes that trimming keeps, yet below the 200000 at which it starts, so
  // the line has to survive whole.
  const std::u16string message(150000, u'm');
  ASSERT_EQ(log.Write(CServerLog::kKindError, 1, message.c_str()), 0u);
  std::string rest;
  const std::vector<std::string> lines = SplitLines(ReadLog(DefaultPath()), &rest);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(rest.empty());
  std::string text;
  ASSERT_TRUE(ParseServerLine(lines[0], nullptr, &text));
  // EXPECT_TRUE keeps a failure from printing both strings of 150000 characters.
  EXPECT_TRUE(text == "Test::" + std::string(150000, 'm')) << "text of " << text.size() << " bytes";
}

// --- The semaphore -------------------------------------------------------------------------

TEST_F(ServerLogTest, LineIsDroppedWhenAnotherWriterHoldsTheFileForASecond) {
  CServerLog log;
  Configure(log, DefaultPath());
  // The default path without backslashes, in upper case. As the log already made this semaphore,
  // the initial count of 0 is ignored and the call just opens it; ERROR_ALREADY_EXISTS below
  // confirms that.
  unique_handle semaphore(CreateSemaphoreW(nullptr, 0, 1, u"C:WINDOWSSYSTEM32WBEMLOGSQXWBEMS.LOG"));
  ASSERT_TRUE(semaphore);
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Takes the single count without waiting, which also shows that Init left it free. From here the
  // test plays the other writer.
  ASSERT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);

  EXPECT_EQ(log.LogError(TEXT("dropped")), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ReadLog(DefaultPath()), "");

  ASSERT_TRUE(ReleaseSemaphore(semaphore.get(), 1, nullptr));
  // The timeout costs only the one line; the same log object writes again once the count is back.
  EXPECT_EQ(log.LogError(TEXT("written")), 0u);
  EXPECT_EQ(SplitLines(ReadLog(DefaultPath())).size(), 1u);
  // The writer gave its count back.
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
  // Gives back the count that the check above took.
  ReleaseSemaphore(semaphore.get(), 1, nullptr);
}

TEST_F(ServerLogTest, WithoutSemaphoreLinesAreStillWritten) {
  // Another kind of object holds the name, so the semaphore can't be created.
  unique_handle squatter(CreateMutexW(nullptr, FALSE, u"C:WINDOWSSYSTEM32WBEMLOGSQXWBEMS.LOG"));
  ASSERT_TRUE(squatter);
  CServerLog log;
  log.SetSource(TEXT("Test::"));
  EXPECT_EQ(log.Init(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Init reported an error, but the log keeps its path and settings and writes without the
  // semaphore.
  EXPECT_EQ(log.LogError(TEXT("one")), 0u);
  EXPECT_EQ(log.LogError(TEXT("two")), 0u);
  EXPECT_EQ(SplitLines(ReadLog(DefaultPath())).size(), 2u);
}

TEST_F(ServerLogTest, ReInitKeepsOneWorkingSemaphore) {
  CServerLog log;
  Configure(log, DefaultPath());
  ASSERT_EQ(log.Init(), 0u);
  EXPECT_EQ(log.LogError(TEXT("one")), 0u);
  // The second line shows that the first gave its count back; had it not, this call would time
  // out.
  EXPECT_EQ(log.LogError(TEXT("two")), 0u);
  EXPECT_EQ(SplitLines(ReadLog(DefaultPath())).size(), 2u);
}

TEST_F(ServerLogTest, MissingFolderIsReported) {
  CServerLog log;
  // Configure expects Init to succeed even though the folder is missing: the error appears only
  // when a line is written, and the log doesn't create the folder.
  Configure(log, u"C:\\NoSuchFolder\\server.log");
  EXPECT_EQ(log.LogError(TEXT("lost")), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(ServerLogTest, ThreadsWriteWholeLines) {
  CServerLog log;
  Configure(log, DefaultPath());
  // 800 lines of at most 61 bytes stay under 50,000 bytes, far below the trimming threshold, so
  // every line has to be in the file at the end.
  constexpr int kThreads = 8, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int n = 0; n < kLines; ++n) EXPECT_EQ(log.LogError(TEXT("thread=%d line=%d"), t, n), 0u);
    });
  for (std::thread& thread : threads) thread.join();

  std::string rest;
  const std::vector<std::string> lines = SplitLines(ReadLog(DefaultPath()), &rest);
  EXPECT_TRUE(rest.empty());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Holds, for each thread, the line number expected next. Lines of different threads may mix
  // freely, but within one thread a gap, a repeat or a swap fails the comparison.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::string text;
    std::vector<long> fields;
    ASSERT_TRUE(ParseServerLine(line, nullptr, &text)) << line;
    ASSERT_TRUE(MatchFields(text, "Test::thread=%d line=%d", &fields)) << line;
    const int t = static_cast<int>(fields[0]);
    // Has to come before t is used as an index into `next`.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(fields[1], next[t]++) << "lines of one thread stay in order";
  }
}

}  // namespace
