// CCommonLog::RotateIfFull through WriteEntry: when the file rotates, what the generations
// hold, and what happens when the rename is refused.
#include <holders.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/tests/support/common_log_fixture.h"

using namespace logtest;

namespace {

// These tests put a file of a chosen size at the log path, send entries through a log that is
// already initialized, and look at the current and previous generations. The size is compared with
// the limit before a line is written, so the limit decides when a new file starts and does not cap
// the size. A rotation that fails costs no entry: the line goes into the old file, the status
// stays 0 and a report goes to stderr.
constexpr DWORD kMaxSize = CCommonLog::kMinMaxSize;

class CommonLogRotationTest : public CommonLogTest {
 protected:
  void SetUp() override {
    // Set before Init, because the log takes its size limit along with the rest of its
    // configuration there.
    SetMaxSize(kMaxSize);
    ASSERT_EQ(Init(mLog), 0u);
  }

  // An old log of exactly `size` bytes of whole UTF-16 lines.
  Bytes OldLog(size_t size) {
    // Adds lines while more than 100 bytes are missing. One line is shorter than that, so the loop
    // can't overshoot and leaves room for the final line.
    std::u16string text;
    while (text.size() * 2 + 100 < size) text += u"old line...........................\r\n";
    // Fills the remainder exactly. With 60 bytes missing, 60 / 2 - 2 = 28 dots plus CR LF make 30
    // units, or 60 bytes. The size must be even; an odd one would come out a byte short and fail
    // the check below.
    text += std::u16string((size - text.size() * 2) / 2 - 2, u'.') + u"\r\n";
    Bytes bytes = Utf16Bytes(text);
    EXPECT_EQ(bytes.size(), size);
    return bytes;
  }

  // The text is passed as an argument and not as the format, so a percent sign in it would be
  // written as it stands.
  DWORD Entry(LPCWSTR text) { return WriteEntry(mLog, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("%s"), text); }

  CCommonLog mLog;
};

TEST_F(CommonLogRotationTest, FileBelowTheLimitGrowsPastItByOneLine) {
  // One UTF-16 unit under the limit: still not full, although the next line is sure to pass it.
  const Bytes old = OldLog(kMaxSize - 2);
  WriteFileBytes(LogPath(), old);
  ASSERT_EQ(Entry(TEXT("new")), 0u);
  EXPECT_FALSE(FileExists(PreviousPath()));
  const Bytes now = ReadFileBytes(LogPath());
  ASSERT_GT(now.size(), kMaxSize);
  EXPECT_TRUE(Bytes(now.begin(), now.begin() + old.size()) == old) << "the old lines stay as they were";
}

// A size equal to the limit already counts as full. Together with the test above, this pins the
// comparison to the exact boundary.
TEST_F(CommonLogRotationTest, FileAtTheLimitIsRotatedBeforeTheNextLine) {
  const Bytes old = OldLog(kMaxSize);
  WriteFileBytes(LogPath(), old);
  ASSERT_EQ(Entry(TEXT("new")), 0u);
  EXPECT_TRUE(ReadFileBytes(PreviousPath()) == old) << "the full file became the previous generation";
  const std::vector<std::u16string> lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u) << "the new file starts with the entry that rotated it";
  EXPECT_NE(lines[0].find(u"| new"), std::u16string::npos);
}

TEST_F(CommonLogRotationTest, PreviousGenerationIsReplaced) {
  WriteFileBytes(PreviousPath(), Utf16Bytes(u"oldest\r\n"));
  const Bytes old = OldLog(kMaxSize + 10);
  WriteFileBytes(LogPath(), old);
  ASSERT_EQ(Entry(TEXT("new")), 0u);
  // Equality with the old bytes also shows that "oldest" was replaced and not extended.
  EXPECT_TRUE(ReadFileBytes(PreviousPath()) == old) << "the full file became the previous generation";
  EXPECT_EQ(ReadLines(LogPath()).size(), 1u);
}

TEST_F(CommonLogRotationTest, RefusedRenameIsReportedAndLoggingGoesOn) {
  const Bytes old = OldLog(kMaxSize);
  WriteFileBytes(LogPath(), old);
  // A reader that does not share delete: the file can't be renamed while it is open.
  unique_file reader(CreateFileW(LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);

  ::testing::internal::CaptureStderr();
  // The entry succeeds although its rotation failed, so the return value says nothing about
  // rotation. The captured stderr is the one place where the failure shows.
  EXPECT_EQ(Entry(TEXT("first")), 0u);
  EXPECT_EQ(Entry(TEXT("second")), 0u);
  const std::string report = ::testing::internal::GetCapturedStderr();
  // Two entries give two identical reports, because the file is still full when the second one
  // arrives.
  const std::string line = "logging: Failed to replace old log file: " + Utf8(LogPath()) + "\n";
  EXPECT_EQ(report, line + line) << "every entry tries the rotation again";

  EXPECT_FALSE(FileExists(PreviousPath()));
  const Bytes now = ReadFileBytes(LogPath());
  ASSERT_GT(now.size(), old.size());
  EXPECT_TRUE(Bytes(now.begin(), now.begin() + old.size()) == old) << "the old lines stay as they were";
  const std::vector<std::u16string> added = SplitLines(FromUtf16Bytes(Bytes(now.begin() + old.size(), now.end())));
  ASSERT_EQ(added.size(), 2u);
  EXPECT_NE(added[0].find(u"| first"), std::u16string::npos);
  EXPECT_NE(added[1].find(u"| second"), std::u16string::npos);

  // With the reader gone, the next entry can rotate. The previous generation then has the size
  // measured above, so "first" and "second" moved along with the old lines, and "third" starts the
  // new file.
  reader.reset();
  EXPECT_EQ(Entry(TEXT("third")), 0u);
  EXPECT_EQ(ReadFileBytes(PreviousPath()).size(), now.size());
  EXPECT_EQ(ReadLines(LogPath()).size(), 1u);
}

TEST_F(CommonLogRotationTest, LockedPreviousGenerationIsReportedAndLoggingGoesOn) {
  WriteFileBytes(PreviousPath(), Utf16Bytes(u"oldest\r\n"));
  WriteFileBytes(LogPath(), OldLog(kMaxSize));
  // This time the log itself can be renamed, but its target can't be replaced: the open handle on
  // the previous generation does not share delete.
  unique_file reader(CreateFileW(PreviousPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Entry(TEXT("kept")), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "logging: Failed to replace old log file: " + Utf8(LogPath()) + "\n");
  // The failed attempt must not cost the previous generation either, so it still holds its old
  // line.
  EXPECT_TRUE(ReadText(PreviousPath()) == u"oldest\r\n");
  EXPECT_EQ(ReadFileBytes(LogPath()).size() > kMaxSize, true);
}

}  // namespace
