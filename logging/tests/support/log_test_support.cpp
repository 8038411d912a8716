/*
 * Gives the logging tests their file and registry access, text conversion, log line parsing, child
 * process control and a fixed clock. Files and registry values go through the Windows API, with
 * handles closed by their unique_ holders. Log text is checked in stages: bytes become text,
 * SplitLines cuts it, a Parse function takes a line apart, and MatchFields can then check the
 * message. The setup helpers use ASSERT_ macros, which end only the helper itself, so a test
 * carries on after a failed setup unless it checks for it.
 */
#include "log_test_support.h"

#include "testing/child_process.h"

#include <holders.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

namespace logtest {

Bytes ReadFileBytes(const std::u16string& path) {
  // Sharing read, write and delete lets the file be opened while a logger still has it open for
  // writing, or is about to rename it.
  unique_file file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) {
    ADD_FAILURE() << "cannot open " << Utf8(path) << ": error " << GetLastError();
    return {};
  }
  Bytes bytes;
  uint8_t chunk[65536];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr)) {
      ADD_FAILURE() << "cannot read " << Utf8(path) << ": error " << GetLastError();
      break;
    }
    // A successful read of zero bytes is the end of the file. After a read error the bytes
    // gathered so far are still returned, with the failure recorded.
    if (read == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + read);
  }
  return bytes;
}

bool FileExists(const std::u16string& path) {
  // Existence is tested by opening, so a file that exists but cannot be opened for reading counts
  // as absent.
  unique_file file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
  return static_cast<bool>(file);
}

void WriteFileBytes(const std::u16string& path, const Bytes& bytes) {
  unique_file file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file) << "cannot create " << Utf8(path) << ": error " << GetLastError();
  size_t done = 0;
  // WriteFile may take less than it was offered, so the loop advances by what was written, in
  // pieces of at most 1 MiB. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    ASSERT_TRUE(WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) << GetLastError();
    done += written;
  }
}

void CreateFolder(const std::u16string& path) {
  // CreateDirectoryW makes only the last part of the path, so the parent must exist. A folder that
  // is already there counts as success.
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
      << Utf8(path) << ": error " << GetLastError();
}

LONGLONG FileSize(const std::u16string& path) {
  unique_file file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) return -1;
  return size.QuadPart;
}

void CreateKey(const std::u16string& key) {
  unique_hkey handle;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, handle.put(), nullptr),
            ERROR_SUCCESS);
}

void SetRegistryValue(const std::u16string& key, const std::u16string& name, DWORD type, const Bytes& data) {
  unique_hkey handle;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, handle.put(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(handle.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

void SetRegistryString(const std::u16string& key, const std::u16string& name, const std::u16string& value,
                       DWORD type) {
  // The terminator is part of the stored data: "ab" becomes the six bytes 61 00 62 00 00 00.
  SetRegistryValue(key, name, type, Utf16Bytes(value + u'\0'));
}

void SetRegistryDword(const std::u16string& key, const std::u16string& name, DWORD value) {
  Bytes data(4);
  // Lowest byte first, as REG_DWORD data is laid out: 0x00010203 is stored as 03 02 01 00.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  SetRegistryValue(key, name, REG_DWORD, data);
}

std::u16string WindowsDirectory() {
  WCHAR buffer[MAX_PATH + 1];
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
  EXPECT_GT(length, 0u);
  // The returned length leaves out the terminator, so it is exactly the text's length.
  return std::u16string(buffer, length);
}

Bytes Utf16Bytes(const std::u16string& text) {
  Bytes bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

std::u16string FromUtf16Bytes(const Bytes& bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Comparing i + 1 with the size drops an odd last byte and also copes with empty input, where
  // size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return text;
}

std::string Utf8(const std::u16string& text) {
  // The conversion call treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted, and a failure
  // gives size 0 and so an empty result.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::u16string Utf16(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(size > 0 ? size : 0), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Only complete lines are returned: "a\r\nb" gives the line "a" and leaves "b" in `rest`. Empty
// text gives no lines.
template <class S>
static std::vector<S> SplitAtLineEnds(const S& text, S* rest) {
  std::vector<S> lines;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end + 1 < text.size() && !(text[end] == '\r' && text[end + 1] == '\n')) ++end;
    // No further line end was found, so `start` marks the unfinished tail. It can equal the text's
    // size, for which substr returns an empty string.
    if (end + 1 >= text.size()) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  if (rest) *rest = text.substr(start);
  return lines;
}

std::vector<std::string> SplitLines(const std::string& text, std::string* rest) { return SplitAtLineEnds(text, rest); }
std::vector<std::u16string> SplitLines(const std::u16string& text, std::u16string* rest) {
  return SplitAtLineEnds(text, rest);
}

// Whether `text` at `pos` matches `shape`, where '9' stands for any digit.
template <class S>
static bool MatchesShape(const S& text, size_t pos, const char* shape) {
  for (size_t i = 0; shape[i]; ++i) {
    // Text that ends before the shape does is a mismatch, while anything after the shape is left
    // for the caller to look at.
    if (pos + i >= text.size()) return false;
    const auto c = text[pos + i];
    if (shape[i] == '9' ? !(c >= '0' && c <= '9') : c != static_cast<unsigned char>(shape[i])) return false;
  }
  return true;
}

bool ParseServerLine(const std::string& line, std::string* kind, std::string* text) {
  const char* shape = " [99/99/9999 99:99:99:999] [";
  if (!MatchesShape(line, 0, shape)) return false;
  // The shape is 28 characters long, so the kind starts at 28. For "Warning" the "] - " is found
  // at 35 and the text starts at 39.
  const size_t kindStart = std::char_traits<char>::length(shape);
  const size_t kindEnd = line.find("] - ", kindStart);
  if (kindEnd == std::string::npos) return false;
  const std::string k = line.substr(kindStart, kindEnd - kindStart);
  if (k != "Information" && k != "Warning" && k != "Error") return false;
  if (kind) *kind = k;
  if (text) *text = line.substr(kindEnd + 4);
  // SplitLines cuts only at "\r\n", so a lone '\n' can survive inside a line and is rejected here.
  // The outputs are already filled by then, so use them only when the result is true.
  return line.find('\n') == std::string::npos;
}

bool ParseCommonLine(const std::u16string& line, std::u16string* level, std::u16string* rest) {
  const char* shape = "99/99/9999 99:99:99.999 [";
  if (!MatchesShape(line, 0, shape)) return false;
  // The level starts at 25. For "Debug" the "] " is found at 30 and the rest starts at 32.
  const size_t levelStart = std::char_traits<char>::length(shape);
  const size_t levelEnd = line.find(u"] ", levelStart);
  if (levelEnd == std::u16string::npos) return false;
  const std::u16string l = line.substr(levelStart, levelEnd - levelStart);
  if (l != u"N/A" && l != u"Debug" && l != u"Verbose" && l != u"Information" && l != u"Warning" && l != u"Error")
    return false;
  if (level) *level = l;
  if (rest) *rest = line.substr(levelEnd + 2);
  return line.find(u'\n') == std::u16string::npos;
}

// Walks pattern and text side by side: "id %d: %s" against "id 42: ok" gives the number 42 and the
// rest "ok". `numbers` must not be null, and after a mismatch it may hold the numbers found so
// far.
bool MatchFields(const std::string& text, const std::string& pattern, std::vector<long>* numbers, std::string* rest) {
  numbers->clear();
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern.compare(p, 2, "%d") == 0) {
      const size_t start = t;
      while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
      // At least one digit is needed, and the limit of nine keeps std::stol within a 32-bit long.
      if (t == start || t - start > 9) return false;
      numbers->push_back(std::stol(text.substr(start, t - start)));
      ++p;
    } else if (pattern.compare(p, 2, "%s") == 0 && p + 2 == pattern.size()) {
      if (rest) *rest = text.substr(t);
      return true;
    } else {
      if (t >= text.size() || text[t] != pattern[p]) return false;
      ++t;
    }
  }
  // The pattern is used up, so text left over is a mismatch.
  return t == text.size();
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : mPid(qxtesting::SpawnChild(program, args)) {
  // A constructor cannot use ASSERT_, which returns from the function. After a failed start mPid
  // is not positive, so Wait and the destructor do nothing.
  EXPECT_GT(mPid, 0) << "cannot start " << program << ": errno " << errno;
}

// The source is left with -1, so only the new owner kills and waits for the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : mPid(std::exchange(other.mPid, -1)) {}

ChildProcess::~ChildProcess() {
  if (mPid > 0) {
    // A child nobody waited for is killed first, so that the wait cannot hang on it, and is then
    // reaped.
    kill(mPid, SIGKILL);
    Wait();
  }
}

int ChildProcess::Wait() {
  if (mPid <= 0) return -1;
  // mPid is cleared as it is handed over, so a child is waited for once and a second Wait returns
  // -1. Until then Running() stays true, even if the child has already exited.
  return qxtesting::WaitExit(std::exchange(mPid, -1));
}

std::string TempFilePath(const std::string& name) {
  const char* root = std::getenv("WMIHOST_ROOT");
  // The temporary path lives until the end of the full expression, long enough for std::string to
  // copy its characters.
  return std::string(root ? root : std::filesystem::temp_directory_path().c_str()) + "/" + name;
}

}  // namespace logtest

#include <machine.h>

namespace logtest {

ScopedFixedClock::ScopedFixedClock(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
                                   WORD milliseconds) {
  // Zeroed first, so wDayOfWeek stays 0 whatever the date.
  SYSTEMTIME time = {};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = milliseconds;
  platform::SetLocalTimeForTesting(&time);
}

// Null ends the fixed time. An earlier fixed time is not remembered, so these objects should not
// be nested.
ScopedFixedClock::~ScopedFixedClock() { platform::SetLocalTimeForTesting(nullptr); }

}  // namespace logtest
