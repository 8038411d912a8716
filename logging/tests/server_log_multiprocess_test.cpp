// Several processes write to one server log at once while it is trimmed again and again.
#include <holders.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/server_log.h"
#include "logging/tests/support/log_test_support.h"
#include "testing/machine_root.h"

using namespace logtest;

namespace {

// Starts several writer processes that block on one named event, releases them together, and
// samples the log's size from a watcher thread while they write. Afterwards the lines left in the
// file are compared with the statuses each child recorded for its own lines. The event has to
// exist before the children start, because they only open it, and the watcher has to be joined
// before its maximum is read.
constexpr int kProcesses = 4;
constexpr int kLinesPerProcess = 1200;
constexpr int kPayloadLength = 300;

// seq -> status, as a child recorded it.
std::map<int, DWORD> ReadResults(const std::string& path) {
  // A results file that can't be opened gives an empty map, which the later check for
  // kLinesPerProcess entries turns into a failure.
  std::map<int, DWORD> results;
  std::ifstream in(path);
  int seq;
  DWORD status;
  while (in >> seq >> status) results[seq] = status;
  return results;
}

TEST(ServerLogMultiProcessTest, LinesStayWholeAndInOrderWhileTheFileIsTrimmed) {
  qxtesting::ScopedMachineRoot root;
  const std::u16string path = WindowsDirectory() + u"\\system32\\wbem\\logs\\qxwbems.log";
  const std::u16string startName = u"Global\\ServerLogMultiProcessStart";
  // Manual reset and initially unset: one SetEvent lets every child through, including one that
  // reaches its wait late. An auto-reset event would release a single child and leave the others
  // waiting.
  unique_handle start(CreateEventW(nullptr, TRUE, FALSE, startName.c_str()));
  ASSERT_TRUE(start);

  std::vector<ChildProcess> children;
  std::vector<std::string> resultFiles;
  for (int p = 0; p < kProcesses; ++p) {
    resultFiles.push_back(TempFilePath("server-writer-" + std::to_string(p) + ".txt"));
    children.emplace_back(QX_SERVER_LOG_WRITER,
                          std::vector<std::string>{Utf8(startName), std::to_string(p), std::to_string(kLinesPerProcess),
                                                   std::to_string(kPayloadLength), resultFiles.back()});
  }

  // Every line is shorter than this; the file may pass the threshold by at most one line.
  const LONGLONG longestLine = 120 + kPayloadLength;
  std::atomic<bool> done{false};
  // Not atomic: only the watcher touches it while running, and join() orders its last write before
  // the check below.
  LONGLONG largestSeen = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      largestSeen = std::max(largestSeen, FileSize(path));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a sampling rate, not a wait
    }
  });

  ASSERT_TRUE(SetEvent(start.get()));
  for (ChildProcess& child : children) EXPECT_EQ(child.Wait(), 0);
  // Set only after every child has exited, so the sampling covers the whole time of writing.
  done = true;
  watcher.join();
  EXPECT_LT(largestSeen, CServerLog::kTrimThreshold + longestLine);

  std::vector<std::map<int, DWORD>> results;
  for (const std::string& file : resultFiles) results.push_back(ReadResults(file));

  const Bytes bytes = ReadFileBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_LT(static_cast<LONGLONG>(text.size()), CServerLog::kTrimThreshold + longestLine);
  std::string rest;
  const std::vector<std::string> lines = SplitLines(text, &rest);
  EXPECT_TRUE(rest.empty()) << "the file ends with a whole line";
  ASSERT_FALSE(lines.empty());

  // Every line is exactly what one writer wrote; trimming only removes the oldest lines, so
  // each writer's lines in the file are the last ones it was told were written, in order.
  std::vector<std::vector<int>> seen(kProcesses);
  for (const std::string& line : lines) {
    std::string kind, text;
    ASSERT_TRUE(ParseServerLine(line, &kind, &text)) << "torn or interleaved line: " << line.substr(0, 200);
    EXPECT_EQ(kind, "Error");
    std::vector<long> fields;
    std::string payload;
    ASSERT_TRUE(MatchFields(text, "Writer::proc=%d seq=%d payload=%s", &fields, &payload)) << line.substr(0, 200);
    const int p = static_cast<int>(fields[0]);
    const int seq = static_cast<int>(fields[1]);
    ASSERT_LT(p, kProcesses);
    ASSERT_LT(seq, kLinesPerProcess);
    // The letter ties a payload to its writer: process 2 writes 300 times 'c', so bytes of another
    // process inside the line would show here.
    ASSERT_TRUE(payload == std::string(kPayloadLength, static_cast<char>('a' + p)))
        << "payload of process " << p << " seq " << seq << " damaged";
    EXPECT_EQ(results[p][seq], 0u) << "a line reported as not written is in the file";
    seen[p].push_back(seq);
  }
  size_t written = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<int> reported;
    // The map iterates by ascending seq, which is also the order in which the child wrote, so
    // `reported` comes out in write order.
    for (const auto& [seq, status] : results[p]) {
      // A timeout is a legitimate outcome under contention: the line was dropped and its writer
      // was told so.
      EXPECT_TRUE(status == 0 || status == WAIT_TIMEOUT) << "process " << p << " seq " << seq << ": " << status;
      if (status == 0) reported.push_back(seq);
    }
    EXPECT_EQ(results[p].size(), static_cast<size_t>(kLinesPerProcess));
    written += reported.size();
    // Has to hold before the next step, which would otherwise step back past the beginning of
    // `reported`.
    ASSERT_LE(seen[p].size(), reported.size());
    // If all 1200 lines were reported written and 300 are still in the file, this is 900 to 1199.
    const std::vector<int> suffix(reported.end() - seen[p].size(), reported.end());
    EXPECT_EQ(seen[p], suffix) << "process " << p << ": lines lost other than by trimming";
  }
  // 60 is less than what surrounds a payload (at least 68 bytes with time, kind, source, fields
  // and CR LF), so the product understates the bytes written. With no line dropped it is 4800 *
  // 360 = 1,728,000.
  EXPECT_GT(written * (kPayloadLength + 60), static_cast<size_t>(4 * CServerLog::kTrimThreshold))
      << "the test must trim several times";
}

}  // namespace
