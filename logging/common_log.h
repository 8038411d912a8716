// CCommonLog: the module's diagnostic log, a UTF-16LE text file shared by every process and
// module that uses the same folder and log name. Configured from HKEY_LOCAL_MACHINE
// \Software\Quexal\WBEM by LogInit; rotated to one previous generation (".lo_") when full.
//
// Calling protocol (CCommonLogEntry does steps 1 and 4):
//   1. wait for EntryMutex(),  2. SetFunctionName("Class::Method"),
//   3. one of LogVerbose / LogInfo / LogWarning with a wide printf-style format,  4. release.
// An entry is written when its level is at least the configured one. Nothing here fails its
// caller: results are Win32 error codes (0 when written or filtered out) callers may ignore.
#pragma once

#include <holders.h>
#include <windows.h>

#include <cstdarg>
#include <string>

class CCommonLog {
 public:
  static constexpr LONG kLevelNone = 0;
  static constexpr LONG kLevelDebug = 1;
  static constexpr LONG kLevelVerbose = 2;
  static constexpr LONG kLevelInformation = 3;
  static constexpr LONG kLevelWarning = 4;
  static constexpr LONG kLevelError = 5;
  // Above every level: nothing is written (before LogInit, or when it could not configure).
  static constexpr LONG kLevelSilent = 6;

  static constexpr LONG kDefaultLevel = kLevelInformation;
  static constexpr DWORD kDefaultMaxSize = 2097152;
  static constexpr DWORD kMinMaxSize = 524288;
  static constexpr DWORD kMaxMaxSize = 33554432;

  CCommonLog();
  ~CCommonLog();
  CCommonLog(const CCommonLog&) = delete;
  CCommonLog& operator=(const CCommonLog&) = delete;

  // Reads the configuration, picks the file (falling back once to the default folder),
  // creates the entry mutex (once) and the machine-wide file mutex, and announces itself at
  // level Verbose. 0, the announcement's status, or the error that left the log silent.
  // Meant to run once, before other threads log; a second call re-reads the configuration.
  DWORD LogInit(LPCWSTR logName, LPCWSTR moduleName);

  // The name the next entry is written for, as a rule "Class::Method".
  void SetFunctionName(LPCWSTR name);

  DWORD LogVerbose(LPCWSTR format, ...);
  DWORD LogInfo(LPCWSTR format, ...);
  DWORD LogWarning(LPCWSTR format, ...);

  // Writes one line for `level` (an index into the level names) unconditionally, under the
  // file mutex, rotating the file first when it is full.
  DWORD WriteEntry(LPCWSTR source, LONG level, LPCWSTR message);

  // Fills folder (ending in a backslash), level and size from the registry, each with its
  // default. 0, or ERROR_INVALID_PARAMETER when a main value is absent or not accepted. Reads
  // no state of a log: a tool may ask what a log would be configured with.
  static DWORD ReadConfiguration(LPCWSTR logName, LPCWSTR moduleName, std::basic_string<WCHAR>& folder, LONG& level,
                                 DWORD& maxSize);
  // The folder a log falls back to: the Windows directory's "system32\wbem\logs\"; empty if
  // the system cannot say where the Windows directory is.
  static std::basic_string<WCHAR> DefaultFolder();
  // The file a log named `logName` writes in `folder` (which ends in a backslash).
  static std::basic_string<WCHAR> LogFilePath(const std::basic_string<WCHAR>& folder, LPCWSTR logName);

  // Under the file mutex: when `file` has reached the size limit, closes it (before the
  // rename, which an open handle would block), replaces ".lo_" with it and opens a fresh
  // ".log". On return `file` is the file to write to, or empty when it was closed and no new
  // one could be opened.
  DWORD RotateIfFull(unique_file& file);

  HANDLE EntryMutex() const { return mEntryMutex.get(); }

  // The configured state, for diagnostics and tests.
  LONG Level() const { return mLevel; }
  DWORD MaxSize() const { return mMaxSize; }
  LPCWSTR LogName() const { return mLogName.c_str(); }
  LPCWSTR BasePath() const { return mBasePath.c_str(); }
  LPCWSTR ModuleName() const { return mModuleName.c_str(); }
  LPCWSTR FunctionName() const { return mFunctionName.c_str(); }
  HANDLE FileMutex() const { return mFileMutex.get(); }

  // The name of a level (0 to 5), "N/A" for any other.
  static LPCWSTR LevelName(LONG level);
  // The machine-wide name of the file mutex for a folder and log name.
  static std::basic_string<WCHAR> FileMutexName(const std::basic_string<WCHAR>& folder, LPCWSTR logName);

 private:
  using WideString = std::basic_string<WCHAR>;

  DWORD LogAtLevel(LONG level, LPCWSTR format, va_list args);
  DWORD WriteLockedEntry(LPCWSTR source, LONG level, LPCWSTR message, bool abandoned);

  LONG mLevel;
  DWORD mMaxSize;
  WideString mLogName;
  WideString mBasePath;
  WideString mModuleName;
  WideString mFunctionName;
  unique_handle mFileMutex;
  unique_handle mEntryMutex;
  // Reused by every line, under mFileMutex.
  WideString mPath;
  WideString mText;
  WideString mLine;
};

// Holds a log's entry mutex for one entry (steps 1 and 4 of the calling protocol).
class CCommonLogEntry {
 public:
  explicit CCommonLogEntry(CCommonLog& log);
  CCommonLogEntry(const CCommonLogEntry&) = delete;
  CCommonLogEntry& operator=(const CCommonLogEntry&) = delete;

 private:
  unique_mutex_release mHeld;
};

// The module's one diagnostic log. It is constructed before, and destroyed after, the static
// objects of every file that includes this header, whatever order the linker gives them, so
// the module object may log from its constructor and its destructor.
extern CCommonLog& g_Log;

namespace logging_detail {
struct CommonLogLifetime {
  CommonLogLifetime();
  ~CommonLogLifetime();
};
static const CommonLogLifetime s_commonLogLifetime;
}  // namespace logging_detail
