// The diagnostic log's lines, byte for byte, with a fixed clock.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "logging/tests/support/common_log_fixture.h"

using namespace logtest;

namespace {

// Each case fixes the clock, writes one entry and compares the bytes that entry added with a
// literal UTF-16 line. Init may write a line of its own, so the file is read before and after the
// entry and just the difference counts. The write callable returns the entry's status, which lets
// a case go through WriteEntry or call the log directly. A separate test starts from an empty file
// to check its very first bytes.
struct LineCase {
  const char* name;
  WORD year, month, day, hour, minute, second, milliseconds;
  std::function<DWORD(CCommonLog&)> write;
  std::u16string line;  // the whole line, CR LF included
};

class CommonLogFormatTest : public CommonLogTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommonLogFormatTest, WritesTheExactBytes) {
  const LineCase& c = GetParam();
  // The level has to let through the lowest entry in the table, which is a Verbose one. It also
  // makes Init write the announcement that is skipped below.
  SetLevel(CCommonLog::kLevelDebug);
  // Stays in force until the test ends, so it covers both the announcement and the entry. The real
  // time would make a literal expected line impossible.
  const ScopedFixedClock clock(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milliseconds);
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  const Bytes before = ReadFileBytes(LogPath());  // the announcement

  EXPECT_EQ(c.write(log), 0u);
  const Bytes after = ReadFileBytes(LogPath());
  // Guards the iterator arithmetic below: if the file had shrunk, begin() + before.size() would
  // point past its end.
  ASSERT_GE(after.size(), before.size());
  EXPECT_EQ(Bytes(after.begin() + before.size(), after.end()), Utf16Bytes(c.line));
}

// Expected lines are written out in full rather than built by a helper, so a change to the date
// order, padding, separators or line end shows up as a byte difference.
const LineCase kLineCases[] = {
    {"IndicationSent", 2012, 3, 14, 9, 26, 53, 58,
     [](CCommonLog& log) {
       return WriteEntry(log, CCommonLog::kLevelInformation, TEXT("CQXDiskTIndProv::FireEvent"),
                         TEXT("Indication has been sent."));
     },
     u"03/14/2012 09:26:53.058 [Information] QXWmiDiskTEvt.DLL!CQXDiskTIndProv::FireEvent| Indication has been "
     u"sent.\r\n"},
    {"VerboseWithNumber", 2009, 1, 2, 0, 4, 5, 7,
     [](CCommonLog& log) {
       // Single digits show the padding: month 1, day 2 and 0:04:05 with 7 ms become 01/02/2009
       // 00:04:05.007.
       return WriteEntry(log, CCommonLog::kLevelVerbose, TEXT("CEventConsumerSink::IndicateToConsumer"),
                         TEXT("Entering IndicateToConsumer with %d objects"), 3);
     },
     u"01/02/2009 00:04:05.007 [Verbose] QXWmiDiskTEvt.DLL!CEventConsumerSink::IndicateToConsumer| Entering "
     u"IndicateToConsumer with 3 objects\r\n"},
    {"WarningKeepsTrailingBlank", 1999, 12, 31, 23, 59, 59, 999,
     [](CCommonLog& log) {
       // The blank at the end of the message must survive in front of CR LF, so the text may not
       // be trimmed.
       return WriteEntry(log, CCommonLog::kLevelWarning, TEXT("CEventConsumerSink::IndicateToConsumer"),
                         TEXT("IndicateToConsumer Event NOT found "));
     },
     u"12/31/1999 23:59:59.999 [Warning] QXWmiDiskTEvt.DLL!CEventConsumerSink::IndicateToConsumer| "
     u"IndicateToConsumer Event NOT found \r\n"},
    {"WideStringArgumentOutsideAscii", 2012, 10, 5, 12, 0, 0, 100,
     [](CCommonLog& log) {
       // U+1D11E takes two UTF-16 units, a surrogate pair, and both must pass through %s
       // unchanged. The %% after the number comes out as a single percent sign.
       return WriteEntry(log, CCommonLog::kLevelInformation, TEXT("C::M"), TEXT("disk %s: %d%%"),
                         TEXT("Gr\u00f6\u00dfe \U0001D11E"), 95);
     },
     u"10/05/2012 12:00:00.100 [Information] QXWmiDiskTEvt.DLL!C::M| disk Gr\u00f6\u00dfe \U0001D11E: 95%\r\n"},
    {"LoneSurrogateKeptAsIs", 2012, 10, 5, 12, 0, 0, 100,
     [](CCommonLog& log) {
       // 0xD800 is the first half of a surrogate pair with no second half after it. A conversion
       // that validates the text would replace or reject it, whereas the line must hold the same
       // unit.
       const WCHAR text[] = {0xD800, u'x', 0};
       return WriteEntry(log, CCommonLog::kLevelInformation, TEXT("C::M"), TEXT("%s"), text);
     },
     std::u16string(u"10/05/2012 12:00:00.100 [Information] QXWmiDiskTEvt.DLL!C::M| ") + char16_t(0xD800) +
         u"x\r\n"},
    {"WidthPrecisionAndFlags", 2012, 2, 29, 1, 2, 3, 4,
     [](CCommonLog& log) {
       // 42 in width 5 gets three leading blanks, "ab" left-aligned in width 4 gets two trailing
       // ones, and 7 becomes 007.
       return WriteEntry(log, CCommonLog::kLevelWarning, TEXT("C::M"), TEXT("[%5d|%-4s|%03d|%ld]"), 42, TEXT("ab"), 7,
                         -1);
     },
     u"02/29/2012 01:02:03.004 [Warning] QXWmiDiskTEvt.DLL!C::M| [   42|ab  |007|-1]\r\n"},
    // Longer than the room the line buffer starts with, after the shorter announcement.
    {"LongerThanTheFirstLine", 2012, 3, 14, 9, 26, 53, 58,
     [](CCommonLog& log) {
       // The message is 300 + 1 + 200 = 501 characters. The two temporary strings live until
       // WriteEntry has returned, so their c_str() pointers stay valid for the whole call.
       return WriteEntry(log, CCommonLog::kLevelInformation, TEXT("C::M"), TEXT("%s|%s"),
                         std::u16string(300, u'a').c_str(), std::u16string(200, u'b').c_str());
     },
     u"03/14/2012 09:26:53.058 [Information] QXWmiDiskTEvt.DLL!C::M| " + std::u16string(300, u'a') + u"|" +
         std::u16string(200, u'b') + u"\r\n"},
    {"NoFunctionNameSet", 2012, 3, 14, 9, 26, 53, 58, [](CCommonLog& log) { return log.LogInfo(TEXT("text")); },
     u"03/14/2012 09:26:53.058 [Information] QXWmiDiskTEvt.DLL!| text\r\n"},
};

// The case name becomes part of the test name, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, CommonLogFormatTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

using CommonLogNewFileTest = CommonLogTest;

TEST_F(CommonLogNewFileTest, HasNoByteOrderMark) {
  // At this level Init writes no announcement, so the entry below supplies the first bytes of the
  // file.
  SetLevel(CCommonLog::kLevelInformation);
  const ScopedFixedClock clock(2012, 3, 14, 9, 26, 53, 58);
  CCommonLog log;
  ASSERT_EQ(Init(log), 0u);
  EXPECT_EQ(ReadFileBytes(LogPath()).size(), 0u) << "the probe creates an empty file";
  ASSERT_EQ(WriteEntry(log, CCommonLog::kLevelInformation, TEXT("CQXWmiDiskTEvtModule::CQXWmiDiskTEvtModule"),
                       TEXT("DLL is loaded.")),
            0u);
  // Comparing the whole file and not just its end is what rules out a byte order mark: the first
  // two bytes must be '0' and 0 from the date.
  EXPECT_EQ(ReadFileBytes(LogPath()),
            Utf16Bytes(u"03/14/2012 09:26:53.058 [Information] "
                       u"QXWmiDiskTEvt.DLL!CQXWmiDiskTEvtModule::CQXWmiDiskTEvtModule| DLL is loaded.\r\n"));
}

}  // namespace
