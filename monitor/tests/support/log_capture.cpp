/*
 * Sets the logger up through the registry and turns its output file back into entries a test can
 * compare. ConfigureLog writes the level before it calls LogInit. LogEntriesOf reads the whole
 * file afresh on each call, decodes it to UTF-16, cuts it at CRLF and keeps the parsed lines whose
 * function matches exactly.
 */
#include "monitor/tests/support/log_capture.h"

#include <gtest/gtest.h>

#include "logging/common_log.h"
#include "utf.h"

namespace monitortest {

namespace {

constexpr const WCHAR* LOG_FILE = TEXT("C:\\WINDOWS\\system32\\wbem\\logs\\QXWBEMServer.log");

std::u16string ReadLogText() {
  // Sharing read, write and delete lets the open succeed while another handle still has the log
  // open for writing.
  HANDLE file = CreateFileW(LOG_FILE, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A log that cannot be opened reads as empty text, so LogEntriesOf then returns no entries and
  // reports no failure.
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  std::u16string text;
  // Units are stored low byte first: bytes 41 00 give 0x0041. The casts to unsigned char stop
  // bytes from 0x80 up from sign-extending into the high half.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  if (!text.empty() && text.front() == u'\xFEFF') text.erase(0, 1);
  return text;
}

// "MM/DD/YYYY hh:mm:ss.mmm [Level] Module!Function| message"
bool ParseLine(const std::u16string& line, LogEntry& entry) {
  size_t open = line.find(u" [");
  size_t close = line.find(u"] ", open == std::u16string::npos ? 0 : open);
  if (open == std::u16string::npos || close == std::u16string::npos) return false;
  entry.level = line.substr(open + 2, close - open - 2);
  std::u16string rest = line.substr(close + 2);
  size_t bar = rest.find(u"| ");
  if (bar == std::u16string::npos) return false;
  std::u16string source = rest.substr(0, bar);
  size_t bang = source.find(u'!');
  // "Module!CSink::Run" gives "CSink::Run"; a source without '!' is kept whole.
  entry.function = bang == std::u16string::npos ? source : source.substr(bang + 1);
  entry.message = rest.substr(bar + 2);
  return true;
}

}  // namespace

void ConfigureLog(DWORD level) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\Quexal\\WBEM"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, TEXT("LogLevel"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level),
            ERROR_SUCCESS);
  RegCloseKey(key);
  g_Log.LogInit(TEXT("QXWBEMServer"), TEXT("QXWmiDiskTEvt.DLL"));
}

std::vector<LogEntry> LogEntriesOf(const std::u16string& function) {
  std::u16string text = ReadLogText();
  std::vector<LogEntry> entries;
  size_t start = 0;
  // Only text ended by CRLF is parsed, so an unfinished last line leaves start short of the text's
  // size and fails the check below.
  for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
    LogEntry entry;
    if (ParseLine(text.substr(start, end - start), entry) && entry.function == function) entries.push_back(entry);
  }
  EXPECT_EQ(start, text.size()) << "the log ends inside a line";
  return entries;
}

std::string Utf8(const std::u16string& text) { return platform::ToUtf8(text); }

}  // namespace monitortest
