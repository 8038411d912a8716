// Several processes write to one diagnostic log at once with a small size limit, so the file
// rotates many times while they write. Both generations are checked byte by byte.
#include <holders.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/tests/support/common_log_fixture.h"

using namespace logtest;

namespace {

constexpr int kProcesses = 4;
constexpr int kEntriesPerProcess = 1000;
constexpr int kPayloadLength = 1000;
constexpr DWORD kMaxSize = CCommonLog::kMinMaxSize;

std::map<int, DWORD> ReadResults(const std::string& path) {
  std::map<int, DWORD> results;
  std::ifstream in(path);
  int seq;
  DWORD status;
  while (in >> seq >> status) results[seq] = status;
  return results;
}

using CommonLogMultiProcessTest = CommonLogTest;

TEST_F(CommonLogMultiProcessTest, GenerationsHoldWholeLinesAndLoseOnlyWhatRotationDiscards) {
  SetMaxSize(kMaxSize);
  const std::u16string startName = u"Global\\CommonLogMultiProcessStart";
  unique_handle start(CreateEventW(nullptr, TRUE, FALSE, startName.c_str()));
  ASSERT_TRUE(start);

  std::vector<ChildProcess> children;
  std::vector<std::string> resultFiles;
  for (int p = 0; p < kProcesses; ++p) {
    resultFiles.push_back(TempFilePath("common-writer-" + std::to_string(p) + ".txt"));
    children.emplace_back(QX_COMMON_LOG_WRITER,
                          std::vector<std::string>{Utf8(startName), std::to_string(p),
                                                   std::to_string(kEntriesPerProcess), std::to_string(kPayloadLength),
                                                   resultFiles.back()});
  }
  ASSERT_TRUE(SetEvent(start.get()));
  for (ChildProcess& child : children) ASSERT_EQ(child.Wait(), 0);

  for (int p = 0; p < kProcesses; ++p) {
    const std::map<int, DWORD> results = ReadResults(resultFiles[p]);
    ASSERT_EQ(results.size(), static_cast<size_t>(kEntriesPerProcess));
    for (const auto& [seq, status] : results) ASSERT_EQ(status, 0u) << "process " << p << " entry " << seq;
  }

  // Each line, exactly as its writer composed it.
  const size_t longestLine = 2 * (100 + kPayloadLength);
  std::vector<std::vector<int>> seen(kProcesses);
  for (const std::u16string& path : {PreviousPath(), LogPath()}) {
    const Bytes bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size() % 2, 0u);
    if (path == PreviousPath()) {
      EXPECT_GE(bytes.size(), kMaxSize) << "a generation is rotated only once it is full";
    }
    EXPECT_LT(bytes.size(), kMaxSize + longestLine) << "a generation passes the limit by one line at most";
    std::u16string rest;
    const std::vector<std::u16string> lines = SplitLines(FromUtf16Bytes(bytes), &rest);
    EXPECT_TRUE(rest.empty()) << "the file ends with a whole line";
    for (const std::u16string& wide : lines) {
      std::u16string level, rest;
      ASSERT_TRUE(ParseCommonLine(wide, &level, &rest)) << "torn or interleaved: " << Utf8(wide.substr(0, 160));
      EXPECT_TRUE(level == u"Information");
      const std::string text = Utf8(rest);
      std::vector<long> fields;
      std::string payload;
      ASSERT_TRUE(MatchFields(text, "QXWmiDiskTEvt.DLL!Writer::Run| proc=%d seq=%d %s", &fields, &payload))
          << "torn or interleaved: " << text.substr(0, 160);
      const int p = static_cast<int>(fields[0]);
      ASSERT_LT(p, kProcesses);
      ASSERT_TRUE(payload == std::string(kPayloadLength, static_cast<char>('a' + p)))
          << "payload of process " << p << " damaged";
      seen[p].push_back(static_cast<int>(fields[1]));
    }
  }

  // Rotation discards the oldest generations, which are a prefix of the order the entries
  // were written in; so of every writer's entries the files hold the last ones, in order.
  bool anyPresent = false;
  for (int p = 0; p < kProcesses; ++p) {
    if (seen[p].empty()) continue;
    anyPresent = true;
    const int first = kEntriesPerProcess - static_cast<int>(seen[p].size());
    for (size_t i = 0; i < seen[p].size(); ++i)
      ASSERT_EQ(seen[p][i], first + static_cast<int>(i)) << "process " << p << ": entry lost or out of order";
  }
  EXPECT_TRUE(anyPresent);
  EXPECT_GT(static_cast<size_t>(kProcesses) * kEntriesPerProcess * 2 * kPayloadLength, 8u * kMaxSize)
      << "the test must rotate many times";
}

// A writer process that dies holding the file mutex mid-line: the next entry, in another
// process, gets the abandoned mutex, ends the torn line and writes a whole one after it.
TEST_F(CommonLogMultiProcessTest, WriterDyingMidLineLeavesTheNextEntryWhole) {
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("before")), 0u);
  const Bytes before = ReadFileBytes(LogPath());

  ChildProcess dying(QX_COMMON_LOG_WRITER,
                     {"--die-holding", Utf8(CCommonLog::FileMutexName(DefaultFolder(), TEXT("QXWBEMServer"))),
                      Utf8(LogPath())});
  ASSERT_EQ(dying.Wait(), 0);

  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("after")), 0u);
  const Bytes after = ReadFileBytes(LogPath());
  // The torn half line, then the end the next writer gave it.
  const Bytes tornAndEnded = {'0', 0, '3', 0, '/', 0, '1', 0, '\r', 0, '\n', 0};
  Bytes expected = before;
  expected.insert(expected.end(), tornAndEnded.begin(), tornAndEnded.end());
  ASSERT_GT(after.size(), expected.size());
  EXPECT_TRUE(Bytes(after.begin(), after.begin() + expected.size()) == expected);
  std::u16string rest;
  const std::vector<std::u16string> lines =
      SplitLines(FromUtf16Bytes(Bytes(after.begin() + expected.size(), after.end())), &rest);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(rest.empty());
  std::u16string level, text;
  ASSERT_TRUE(ParseCommonLine(lines[0], &level, &text));
  EXPECT_TRUE(level == u"Warning");
  EXPECT_TRUE(text == u"QXWmiDiskTEvt.DLL!C::M| after");

  // The mutex is an ordinary one again: a later entry needs no repair.
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("later")), 0u);
  const size_t lineBytes = after.size() - expected.size();  // "later" is as long as "after"
  EXPECT_EQ(ReadFileBytes(LogPath()).size(), after.size() + lineBytes);
}

}  // namespace
