// CServerLog: the small narrow-text log that CMutex reports its failures to. Configured from
// HKEY_LOCAL_MACHINE\Software\Quexal\WBEM\ServerLOGGING; every writer of the same file, in
// any process, is serialised by a named semaphore derived from the file's path, and the file
// is cut back to its last whole lines once it reaches kTrimThreshold bytes.
//
// Nothing here fails its caller: results are Win32 error codes (0 for success) that callers
// may ignore, and a line that can't be written is simply lost.
#pragma once

#include <holders.h>
#include <windows.h>

#include <string>

class CServerLog {
 public:
  // Kinds, as bit numbers of the "TYPE" mask.
  static constexpr DWORD kKindInformation = 0;
  static constexpr DWORD kKindWarning = 1;
  static constexpr DWORD kKindError = 2;

  // A file of this many bytes or more is cut back before the next line ...
  static constexpr LONGLONG kTrimThreshold = 200000;
  // ... to the whole lines among its last kTrimKeep bytes.
  static constexpr DWORD kTrimKeep = 100000;
  // Longest wait for the semaphore; after that the line is dropped.
  static constexpr DWORD kSemaphoreTimeoutMs = 1000;

  CServerLog();
  CServerLog(const CServerLog&) = delete;
  CServerLog& operator=(const CServerLog&) = delete;

  void SetSource(LPCWSTR source);

  // Reads the configuration and creates (or opens) the semaphore. 0; ERROR_INVALID_PARAMETER
  // when the file path is empty (the log then stays silent); or the error of the semaphore's
  // creation (lines are then written without cross-process guarding).
  DWORD Init();

  // Writes one line when `verbosity` is at most the configured level and `kind` is in the
  // configured mask. 0 (also when filtered), WAIT_TIMEOUT when another writer held the file
  // for kSemaphoreTimeoutMs (the line is dropped), or the error of a failing file operation.
  DWORD Write(DWORD kind, LONG verbosity, LPCWSTR message);

  // Formats the wide printf-style `format` and writes it as an Error of verbosity 1.
  DWORD LogError(LPCWSTR format, ...);

  // Cuts the file back when it has reached kTrimThreshold bytes. Run by Write while it holds
  // the semaphore. 0, ERROR_NOT_ENOUGH_MEMORY, or the error of a failing file operation; on
  // failure the file keeps every byte it had.
  DWORD Trim();

  // The configured values, for diagnostics and tests.
  LONG Verbosity() const { return mVerbosity; }
  DWORD KindMask() const { return mKindMask; }
  LPCWSTR FilePath() const { return mFilePath.c_str(); }

 private:
  using WideString = std::basic_string<WCHAR>;

  unique_handle mSemaphore;
  LONG mVerbosity;
  DWORD mKindMask;
  WideString mFilePath;
  WideString mSource;
};
