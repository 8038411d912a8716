// Helpers for the logging tests: files and registry values through the platform's own API,
// UTF-16 text, and child processes started with fork/exec.
#pragma once

#include <windows.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace logtest {

using Bytes = std::vector<uint8_t>;

// Whole file through CreateFileW/ReadFile; fails the test if it can't be read.
Bytes ReadFileBytes(const std::u16string& path);
bool FileExists(const std::u16string& path);
// Creates or replaces the file with exactly these bytes.
void WriteFileBytes(const std::u16string& path, const Bytes& bytes);
void CreateFolder(const std::u16string& path);
LONGLONG FileSize(const std::u16string& path);

// Registry values under HKEY_LOCAL_MACHINE\<key>, creating the key.
void CreateKey(const std::u16string& key);
void SetRegistryValue(const std::u16string& key, const std::u16string& name, DWORD type, const Bytes& data);
void SetRegistryString(const std::u16string& key, const std::u16string& name, const std::u16string& value,
                       DWORD type = REG_SZ);
void SetRegistryDword(const std::u16string& key, const std::u16string& name, DWORD value);

// The Windows directory as the platform reports it ("C:\WINDOWS").
std::u16string WindowsDirectory();

// UTF-16LE bytes of a text, and back; UTF-8 for test messages.
Bytes Utf16Bytes(const std::u16string& text);
std::u16string FromUtf16Bytes(const Bytes& bytes);
std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

// Splits at "\r\n"; `rest` gets whatever follows the last line end (empty for a whole file).
std::vector<std::string> SplitLines(const std::string& text, std::string* rest = nullptr);
std::vector<std::u16string> SplitLines(const std::u16string& text, std::u16string* rest = nullptr);

// A server log line: " [MM/DD/YYYY hh:mm:ss:mmm] [Kind] - text" (no line end). Whether it has
// that form; `kind` and `text` get its parts.
bool ParseServerLine(const std::string& line, std::string* kind, std::string* text);
// A diagnostic log line: "MM/DD/YYYY hh:mm:ss.mmm [Level] source| text" (no line end), with
// `rest` getting everything after "[Level] ".
bool ParseCommonLine(const std::u16string& line, std::u16string* level, std::u16string* rest);

// Matches all of `text` against `pattern`, in which "%d" stands for one or more digits and
// "%s" (last only) for the rest of the text; everything else is literal. The numbers go to
// `numbers`, the rest to `rest`.
bool MatchFields(const std::string& text, const std::string& pattern, std::vector<long>* numbers,
                 std::string* rest = nullptr);

// A child process started with fork and exec, inheriting the environment (and so the machine
// root). Wait() returns the exit code, or 128 + signal.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int Wait();
  bool Running() const { return mPid > 0; }

 private:
  pid_t mPid;
};

// A test's own temporary directory for side files (results written by children).
std::string TempFilePath(const std::string& name);

}  // namespace logtest

namespace logtest {

// Fixes the platform's local time for this process while it lives.
class ScopedFixedClock {
 public:
  ScopedFixedClock(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD milliseconds);
  ~ScopedFixedClock();
  ScopedFixedClock(const ScopedFixedClock&) = delete;
  ScopedFixedClock& operator=(const ScopedFixedClock&) = delete;
};

}  // namespace logtest
