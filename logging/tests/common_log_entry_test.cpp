// CCommonLog entries: level filtering, the calling protocol across threads, text of any kind
// and length, and files that are missing, locked or left mid-line.
#include <holders.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/tests/support/common_log_fixture.h"

using namespace logtest;

namespace {

// Entries go in through WriteEntry, and the tests judge them by reading the log back as lines or
// raw bytes, because a status of 0 alone doesn't prove that a line was written. The level is set
// before Init, which is when the log takes its configuration. The later tests disturb the file
// between two entries by deleting it, holding it open or tearing its last line. They then check
// that the same CCommonLog object carries on without a second Init.
struct FilterCase {
  DWORD configured;
  LONG entry;
  bool written;
};

class CommonLogFilterTest : public CommonLogTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(CommonLogFilterTest, WritesEntriesAtOrAboveTheConfiguredLevel) {
  const FilterCase& c = GetParam();
  SetLevel(c.configured);
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  const size_t before = ReadLines(LogPath()).size();  // the announcement at levels 1 and 2
  // A filtered entry returns 0 just like a written one, so the growth in the line count is what
  // tells them apart.
  EXPECT_EQ(WriteEntry(log, c.entry, TEXT("C::M"), TEXT("entry")), 0u);
  EXPECT_EQ(ReadLines(LogPath()).size() - before, c.written ? 1u : 0u);
}

// The full grid of configured levels 1 to 5 against entry levels 2 to 4. An entry is written when
// its level is not below the configured one: {3, 3} is written, {4, 3} is dropped, and 5 drops all
// three.
const FilterCase kFilterCases[] = {
    {1, 2, true},  {1, 3, true},  {1, 4, true},  {2, 2, true},  {2, 3, true},
    {2, 4, true},  {3, 2, false}, {3, 3, true},  {3, 4, true},  {4, 2, false},
    {4, 3, false}, {4, 4, true},  {5, 2, false}, {5, 3, false}, {5, 4, false},
};

// Names come from the two levels, so {3, 2, false} runs as Configured3Entry2. GoogleTest rejects
// duplicate names, so a level pair may appear in the table just once.
INSTANTIATE_TEST_SUITE_P(Cases, CommonLogFilterTest, ::testing::ValuesIn(kFilterCases), [](const auto& info) {
  return "Configured" + std::to_string(info.param.configured) + "Entry" + std::to_string(info.param.entry);
});

using CommonLogEntryTest = CommonLogTest;

// Before Init the level is silent, and both ways of logging report success without even creating
// the file. A caller can therefore log early without handling an error, but the text is gone.
TEST_F(CommonLogEntryTest, NothingIsWrittenBeforeLogInit) {
  CCommonLog log;
  EXPECT_EQ(log.Level(), CCommonLog::kLevelSilent);
  EXPECT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("lost")), 0u);
  EXPECT_EQ(log.LogInfo(TEXT("lost")), 0u);
  EXPECT_FALSE(FileExists(LogPath()));
}

// The threads share one log, and the function name is state set on that log separately from the
// message. If another thread could get in between the two steps, a line would carry the wrong
// name.
TEST_F(CommonLogEntryTest, EachLineCarriesItsOwnCallersFunctionName) {
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  constexpr int kThreads = 8, kEntries = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      // The thread number goes into the function name here and into the message below, so a
      // finished line states its caller twice and the two can be compared.
      const std::u16string function = u"Thread" + Utf16(std::to_string(t)) + u"::Run";
      for (int n = 0; n < kEntries; ++n)
        EXPECT_EQ(WriteEntry(log, CCommonLog::kLevelInformation, function.c_str(), TEXT("thread=%d n=%d"), t, n), 0u);
    });
  for (std::thread& thread : threads) thread.join();

  const std::u16string text = ReadText(LogPath());
  std::u16string rest;
  const std::vector<std::u16string> lines = SplitLines(text, &rest);
  EXPECT_TRUE(rest.empty());
  // 8 threads times 150 entries gives 1200 lines. The count is exact because Init announces
  // nothing at the default level.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  // The message number expected next from each thread. Lines of different threads may mix freely,
  // but those of one thread must run 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  for (const std::u16string& wide : lines) {
    std::u16string level, rest;
    ASSERT_TRUE(ParseCommonLine(wide, &level, &rest)) << Utf8(wide);
    EXPECT_TRUE(level == u"Information");
    const std::string line = Utf8(rest);
    std::vector<long> fields;
    // The numbers are collected from left to right: "Thread3::Run| thread=3 n=17" gives 3, 3 and
    // 17, so fields[0] comes from the function name and fields[1] from the message.
    ASSERT_TRUE(MatchFields(line, "QXWmiDiskTEvt.DLL!Thread%d::Run| thread=%d n=%d", &fields)) << line;
    EXPECT_EQ(fields[0], fields[1]) << "function name of another caller: " << line;
    const int t = static_cast<int>(fields[1]);
    // Keeps a damaged number from indexing past the end of next.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(fields[2], next[t]++);
  }
}

TEST_F(CommonLogEntryTest, LongMessageIsWrittenWhole) {
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  // Each character is one UTF-16 unit, so the message alone takes 600000 bytes in the file.
  // Cutting it at a fixed buffer size would change the suffix compared below.
  const std::u16string message(300000, u'\u00e9');
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("%s"), message.c_str()), 0u);
  std::u16string rest;
  const std::vector<std::u16string> lines = SplitLines(ReadText(LogPath()), &rest);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(rest.empty());
  const std::u16string suffix = u"QXWmiDiskTEvt.DLL!C::M| " + message;
  // Must hold before the subtraction below, which would wrap around for a line shorter than the
  // suffix.
  ASSERT_GT(lines[0].size(), suffix.size());
  EXPECT_TRUE(lines[0].compare(lines[0].size() - suffix.size(), suffix.size(), suffix) == 0);
}

TEST_F(CommonLogEntryTest, MissingFileIsCreatedByTheNextEntry) {
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("one")), 0u);
  // Deleted while the log is still initialized. The next entry has to create the file itself, and
  // the new file holds just that entry.
  ASSERT_TRUE(DeleteFileW(LogPath().c_str()));
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("two")), 0u);
  const std::vector<std::u16string> lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u"| two"), std::u16string::npos);
}

TEST_F(CommonLogEntryTest, LockedFileMakesTheEntryFailAndLeavesTheFileAlone) {
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("one")), 0u);
  const Bytes before = ReadFileBytes(LogPath());
  {
    // Share mode 0 refuses any further open of the file. The inner block closes this handle before
    // the file is read back, since that read would be refused as well.
    unique_file exclusive(CreateFileW(LogPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("lost")),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_TRUE(ReadFileBytes(LogPath()) == before) << "the file is left as it was";
  EXPECT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("three")), 0u);
  // "one" and "three" make two lines: the refused entry is not kept for a later attempt.
  EXPECT_EQ(ReadLines(LogPath()).size(), 2u);
}

TEST_F(CommonLogEntryTest, LineCutShortByADeadWriterIsEndedBeforeTheNextOne) {
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("whole")), 0u);
  const Bytes whole = ReadFileBytes(LogPath());

  // A writer takes the file mutex, writes half a line (ending in half a code unit) and ends.
  const Bytes torn = {'0', 0, '3', 0, '/', 0, '1'};
  // The mutex has to be taken on a thread of its own, because Windows marks a mutex as abandoned
  // when the owning thread ends without releasing it. Closing the handle alone does not give up
  // ownership.
  std::thread writer([&] {
    // OpenMutexW does not create a mutex, so this relies on the log above having one open under
    // exactly this name. A change to how the name is built from the folder and log name makes the
    // open fail here.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"Global\\C:WINDOWSSYSTEM32WBEMLOGSQXWBEMSERVER");
    ASSERT_TRUE(mutex);
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    unique_file file(CreateFileW(LogPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), torn.data(), static_cast<DWORD>(torn.size()), &written, nullptr));
    CloseHandle(mutex);  // ends without releasing: the mutex is abandoned
  });
  // The thread must have ended before the next entry, or the mutex would still be owned instead of
  // abandoned.
  writer.join();

  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("next")), 0u);
  Bytes expected = whole;
  expected.insert(expected.end(), torn.begin(), torn.end());
  // The first zero completes the torn '1' as a code unit, and CR and LF follow as two units. 7
  // torn bytes plus 5 repair bytes make 12, so the next line starts on an even offset again.
  const Bytes repair = {0, '\r', 0, '\n', 0};
  expected.insert(expected.end(), repair.begin(), repair.end());
  const Bytes after = ReadFileBytes(LogPath());
  ASSERT_GT(after.size(), expected.size());
  EXPECT_TRUE(Bytes(after.begin(), after.begin() + expected.size()) == expected)
      << "the old line, the torn bytes, then the repair";
  // Decoding can start here because everything before this point is a whole number of code units.
  // Without the completing zero, the rest would decode one byte out of step.
  const std::u16string last = FromUtf16Bytes(Bytes(after.begin() + expected.size(), after.end()));
  std::u16string rest;
  const std::vector<std::u16string> lines = SplitLines(last, &rest);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(ParseCommonLine(lines[0], nullptr, nullptr));
  EXPECT_NE(lines[0].find(u"| next"), std::u16string::npos);
}

}  // namespace
