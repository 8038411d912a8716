// The diagnostic log and the server log under faults, each in real processes: a log folder
// whose file system refuses to grow the file, and a registry store locked by another process
// for longer than the store waits. Logging fails quietly and resumes with whole lines; readers
// of the configuration fall back to the defaults without hanging.
#include <holders.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/tests/support/common_log_fixture.h"

using namespace logtest;

namespace {

// Faults are staged in child processes started in a named mode, and the parent judges them by two
// sources: a results file of name and value pairs, and the log itself. A value is the rest of its
// line, so paths with blanks survive, and a repeated name keeps its last value. A missing results
// file gives an empty map, on which the tests' at() calls throw and so fail the test. The registry
// test also uses two events to keep the store locked while a reader runs.
std::map<std::string, std::string> ReadResults(const std::string& path) {
  std::map<std::string, std::string> results;
  std::ifstream in(path);
  std::string name, value;
  while (in >> name && std::getline(in >> std::ws, value)) results[name] = value;
  return results;
}

// The tag of every line ("before", "after0", ...), failing on any line that is not whole.
std::vector<std::string> Tags(const std::vector<std::u16string>& lines) {
  std::vector<std::string> tags;
  for (const std::u16string& line : lines) {
    std::u16string level, rest;
    // GoogleTest's ASSERT macros need a void function, so a bad line is recorded here and the loop
    // goes on to the next one.
    EXPECT_TRUE(ParseCommonLine(line, &level, &rest)) << "not a whole line: " << Utf8(line.substr(0, 160));
    std::vector<long> numbers;
    std::string tail;
    EXPECT_TRUE(MatchFields(Utf8(rest), "QXWmiDiskTEvt.DLL!Faults::Run| %s", &numbers, &tail)) << Utf8(rest);
    // "after0 xxx..." gives the tag "after0". Without a blank, find returns npos: the whole tail
    // becomes the tag, and npos + 1 wraps to 0 below, so the whole tail is compared with the 100
    // x's and fails.
    tags.push_back(tail.substr(0, tail.find(' ')));
    EXPECT_EQ(tail.substr(tail.find(' ') + 1), std::string(100, 'x')) << "cut short: " << Utf8(line);
  }
  return tags;
}

using LogFaultTest = CommonLogTest;

// Room 0: the first byte of a line is refused. Room 300: the limit falls inside the first
// line under it, so part of that line reaches the file before the write fails.
TEST_F(LogFaultTest, FullFileSystemLosesEntriesQuietlyAndLoggingResumesWithWholeLines) {
  // A line that Tags accepts has 24 characters of time, 31 of module and function name and 100
  // x's. That is at least 155 units or 310 bytes, so 300 bytes can't hold one.
  for (long room : {0L, 300L}) {
    SCOPED_TRACE("room " + std::to_string(room));
    // Each round needs a fresh file, as the lines of the previous round would add to the tags
    // checked below. The result is ignored because there may be nothing to delete yet.
    DeleteFileW(LogPath().c_str());
    const std::string resultsPath = TempFilePath("full-disk-" + std::to_string(room) + ".txt");
    ChildProcess child(QX_FAULT_LOG_CHILD, {"full-disk", std::to_string(room), resultsPath});
    ASSERT_EQ(child.Wait(), 0) << "the writer crashed or could not set the limit";

    const auto results = ReadResults(resultsPath);
    EXPECT_EQ(results.at("before"), "0");
    // A partly written line counts as a failure too, so with room 300 the first of these must also
    // return an error.
    for (int i = 0; i < 4; ++i)
      EXPECT_NE(results.at("during" + std::to_string(i)), "0") << "an entry the file refused was reported written";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(results.at("after" + std::to_string(i)), "0");

    std::u16string rest;
    const std::vector<std::u16string> lines = SplitLines(ReadText(LogPath()), &rest);
    EXPECT_TRUE(rest.empty()) << "the file ends in a torn line: " << Utf8(rest.substr(0, 160));
    // No fragment of a refused entry may remain, not even one closed with a line end, because Tags
    // would reject it. This differs from a writer that died mid-line, whose torn text stays in the
    // log.
    EXPECT_EQ(Tags(lines), (std::vector<std::string>{"before", "after0", "after1", "after2"}));
  }
}

TEST_F(LogFaultTest, ServerLogOnAFullFileSystemLosesLinesQuietlyAndResumesWithWholeLines) {
  const std::u16string path = WindowsDirectory() + u"\\system32\\wbem\\logs\\qxwbems.log";
  // This log is read below as one byte per character, so the 100 x's of a line exceed 60 bytes by
  // themselves and the limit falls inside it.
  for (long room : {0L, 60L}) {
    SCOPED_TRACE("room " + std::to_string(room));
    DeleteFileW(path.c_str());
    const std::string resultsPath = TempFilePath("server-full-disk-" + std::to_string(room) + ".txt");
    ChildProcess child(QX_FAULT_LOG_CHILD, {"server-full-disk", std::to_string(room), resultsPath});
    ASSERT_EQ(child.Wait(), 0) << "the writer crashed or could not set the limit";

    const auto results = ReadResults(resultsPath);
    EXPECT_EQ(results.at("before"), "0");
    for (int i = 0; i < 4; ++i)
      EXPECT_NE(results.at("during" + std::to_string(i)), "0") << "a line the file refused was reported written";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(results.at("after" + std::to_string(i)), "0");

    const Bytes bytes = ReadFileBytes(path);
    std::string rest;
    std::vector<std::string> tags;
    // The bytes are split as they are, without the UTF-16 decoding that the diagnostic log needs.
    for (const std::string& line : SplitLines(std::string(bytes.begin(), bytes.end()), &rest)) {
      std::string kind, text;
      ASSERT_TRUE(ParseServerLine(line, &kind, &text)) << "not a whole line: " << line.substr(0, 160);
      EXPECT_EQ(kind, "Error");
      std::vector<long> numbers;
      std::string tail;
      // The tail starts right after "Faults::", so it has the same "tag, blank, 100 x's" form that
      // Tags takes apart for the other log.
      ASSERT_TRUE(MatchFields(text, "Faults::%s", &numbers, &tail)) << text;
      tags.push_back(tail.substr(0, tail.find(' ')));
      EXPECT_EQ(tail.substr(tail.find(' ') + 1), std::string(100, 'x')) << "cut short: " << line;
    }
    EXPECT_TRUE(rest.empty()) << "the file ends in a torn line: " << rest.substr(0, 160);
    EXPECT_EQ(tags, (std::vector<std::string>{"before", "after0", "after1", "after2"}));
  }
}

std::u16string ServerLogKey() { return kCommonLogKey + u"\\ServerLOGGING"; }

TEST_F(LogFaultTest, LockedRegistryGivesReadersTheDefaultsWithoutHanging) {
  const std::u16string folder = u"C:\\FaultLogs";
  CreateFolder(folder);
  // The settings from here on differ from the defaults expected later, such as verbosity 5 against
  // 1 and kinds 4 against 7. A reader that got through to the store would therefore be noticed.
  // They must be stored before the locker starts.
  SetLevel(CCommonLog::kLevelVerbose);
  SetMaxSize(CCommonLog::kMinMaxSize);
  SetRegistryString(kCommonLogKey, u"LogFolder", folder);
  SetRegistryString(ServerLogKey(), u"LOGFILENAME", folder + u"\\server.log");
  SetRegistryDword(ServerLogKey(), u"LEVEL", 5);
  SetRegistryDword(ServerLogKey(), u"TYPE", 4);

  const std::u16string lockedName = u"Global\\LogFaultRegistryLocked";
  const std::u16string releaseName = u"Global\\LogFaultRegistryRelease";
  // Both events are manual-reset and start unset. Once set they stay set, so a signal sent before
  // the other side begins to wait is not lost.
  unique_handle locked(CreateEventW(nullptr, TRUE, FALSE, lockedName.c_str()));
  unique_handle release(CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
  ASSERT_TRUE(locked && release);
  ChildProcess locker(QX_FAULT_LOG_CHILD, {"lock-registry", Utf8(lockedName), Utf8(releaseName)});
  // The reader may start only after the store is locked, or it could read the real settings. The
  // time limit of 120 seconds keeps a locker that failed to start from blocking the test for good.
  ASSERT_EQ(WaitForSingleObject(locked.get(), 120000), WAIT_OBJECT_0) << "the locker did not take the store";

  const std::string lockedResults = TempFilePath("read-locked.txt");
  ChildProcess reader(QX_FAULT_LOG_CHILD, {"read-config", lockedResults});
  const int readerExit = reader.Wait();
  // Sent before either exit code is checked, since an assertion that returned earlier would leave
  // the locker waiting for its release.
  SetEvent(release.get());
  ASSERT_EQ(locker.Wait(), 0);
  ASSERT_EQ(readerExit, 0) << "the reader hung (128 + SIGALRM) or failed";

  auto r = ReadResults(lockedResults);
  EXPECT_EQ(r.at("level"), std::to_string(CCommonLog::kDefaultLevel));
  EXPECT_EQ(r.at("maxsize"), std::to_string(CCommonLog::kDefaultMaxSize));
  EXPECT_EQ(r.at("basepath"), Utf8(DefaultFolder() + u"QXWBEMServer"));
  EXPECT_EQ(r.at("entry"), "0");
  EXPECT_EQ(r.at("server-path"), Utf8(WindowsDirectory() + u"\\system32\\wbem\\logs\\qxwbems.log"));
  EXPECT_EQ(r.at("server-verbosity"), "1");
  EXPECT_EQ(r.at("server-kinds"), "7");
  EXPECT_EQ(r.at("server-init"), "0");
  EXPECT_EQ(r.at("server-entry"), "0");
  // The entry was written despite the unreadable configuration and went to the default log path,
  // not to the configured folder.
  EXPECT_EQ(Tags(ReadLines(LogPath())), std::vector<std::string>{"probe"});

  // Once the store is free again the same reader takes the configuration.
  const std::string freeResults = TempFilePath("read-free.txt");
  // A new process is needed because the first reader has already exited with the defaults. Its
  // results show that the lock left the stored settings intact.
  ChildProcess again(QX_FAULT_LOG_CHILD, {"read-config", freeResults});
  ASSERT_EQ(again.Wait(), 0);
  r = ReadResults(freeResults);
  EXPECT_EQ(r.at("level"), std::to_string(CCommonLog::kLevelVerbose));
  EXPECT_EQ(r.at("maxsize"), std::to_string(CCommonLog::kMinMaxSize));
  // The folder was stored without a trailing backslash, so one is inserted before the log name.
  // DefaultFolder() above is joined without one.
  EXPECT_EQ(r.at("basepath"), Utf8(folder + u"\\QXWBEMServer"));
  EXPECT_EQ(r.at("server-path"), Utf8(folder + u"\\server.log"));
  EXPECT_EQ(r.at("server-verbosity"), "5");
  EXPECT_EQ(r.at("server-kinds"), "4");
}

}  // namespace
