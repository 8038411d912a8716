#include "logging/common_log.h"

#include <holders.h>
#include <sddl.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>

#include "logging/registry_value.h"
#include "logging/wide_format.h"

static_assert(std::endian::native == std::endian::little, "the log's lines are written as UTF-16LE code units");

using logging_detail::WideString;

namespace {

constexpr LPCWSTR kConfigKey = TEXT("Software\\Quexal\\WBEM");
constexpr LPCWSTR kDefaultFolderUnderWindows = TEXT("\\system32\\wbem\\logs\\");
constexpr LPCWSTR kLineFormat = TEXT("%02d/%02d/%d %02d:%02d:%02d.%03d [%s] %s\r\n");
constexpr LPCWSTR kAnnouncement = TEXT("A logging interface is initialized (Module=\"%s\", Level=%s, size=%ld)");
constexpr LPCWSTR kRotationFailure = TEXT("logging: Failed to replace old log file: %s\n");
constexpr LPCWSTR kFileMutexSddl = TEXT("D:(D;OICI;GA;;;BG)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;NS)");
constexpr LPCWSTR kMutexErrorBasePath = TEXT("QXCommonLog_MutexError");
constexpr DWORD kMutexErrorMaxSize = 1024;
constexpr LPCWSTR kLevelNames[] = {TEXT("N/A"),         TEXT("Debug"),   TEXT("Verbose"),
                                   TEXT("Information"), TEXT("Warning"), TEXT("Error")};

bool IsAcceptedLevel(DWORD level) { return level >= CCommonLog::kLevelDebug && level <= CCommonLog::kLevelError; }
bool IsAcceptedSize(DWORD size) { return size >= CCommonLog::kMinMaxSize && size <= CCommonLog::kMaxMaxSize; }

unique_file OpenLog(const WideString& path, DWORD access, DWORD flags) {
  return unique_file(
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, flags, nullptr));
}

// Whether the log file can be opened (created empty when absent) in `folder`; the error if not.
DWORD ProbeLogFile(const WideString& folder, const WideString& logName) {
  unique_file file = OpenLog(CCommonLog::LogFilePath(folder, logName.c_str()), GENERIC_READ | GENERIC_WRITE, 0);
  return file ? ERROR_SUCCESS : GetLastError();
}

// Append-only access: every line lands at the end of the file even if a writer that does not
// take the file mutex (another spelling of the folder, say) shares it.
constexpr DWORD kLineAccess = GENERIC_READ | FILE_APPEND_DATA;

// After a writer died holding the file mutex its last line may be cut short. End it, so the
// next line starts on a line of its own: an odd byte count is padded to a whole code unit and
// CR LF added unless the file already ends with it.
void EndTornLine(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart == 0) return;
  static const BYTE kLineEnd[] = {'\r', 0, '\n', 0};
  BYTE last[4] = {};
  DWORD read = 0;
  LARGE_INTEGER position;
  position.QuadPart = size.QuadPart >= 4 ? size.QuadPart - 4 : 0;
  if (size.QuadPart % 2 == 0 && SetFilePointerEx(file, position, nullptr, FILE_BEGIN) &&
      ReadFile(file, last, sizeof(last), &read, nullptr) && read == sizeof(last) &&
      std::equal(last, last + 4, kLineEnd))
    return;
  BYTE repair[5] = {0, '\r', 0, '\n', 0};
  const DWORD skip = size.QuadPart % 2 == 0 ? 1 : 0;
  DWORD written = 0;
  WriteFile(file, repair + skip, sizeof(repair) - skip, &written, nullptr);
}

// A line the file system took only part of (a full disk, a file size limit) is cut off again,
// under the file mutex, so the next line does not continue the torn one. The line handle may
// only append, so this opens the file once more for writing.
void CutBack(const WideString& path, LARGE_INTEGER size) {
  unique_file file = OpenLog(path, GENERIC_READ | GENERIC_WRITE, 0);
  if (file && SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN)) SetEndOfFile(file.get());
}

}  // namespace

CCommonLog::CCommonLog() : mLevel(kLevelSilent), mMaxSize(kDefaultMaxSize) {}

CCommonLog::~CCommonLog() {
  mLevel = kLevelSilent;
  // The entry mutex first, then the file mutex.
  mEntryMutex.reset();
  mFileMutex.reset();
}

WideString CCommonLog::DefaultFolder() {
  WCHAR directory[MAX_PATH + 1];
  const UINT length = GetWindowsDirectoryW(directory, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return WideString(directory, length) + kDefaultFolderUnderWindows;
}

WideString CCommonLog::LogFilePath(const WideString& folder, LPCWSTR logName) {
  return folder + (logName ? logName : TEXT("")) + TEXT(".log");
}

LPCWSTR CCommonLog::LevelName(LONG level) {
  return level >= kLevelNone && level <= kLevelError ? kLevelNames[level] : kLevelNames[kLevelNone];
}

WideString CCommonLog::FileMutexName(const WideString& folder, LPCWSTR logName) {
  return TEXT("Global\\") + logging_detail::ToUpper(logging_detail::WithoutBackslashes(folder + logName));
}

DWORD CCommonLog::ReadConfiguration(LPCWSTR logName, LPCWSTR moduleName, WideString& folder, LONG& level,
                                    DWORD& maxSize) {
  try {
    folder = DefaultFolder();
    level = kDefaultLevel;
    maxSize = kDefaultMaxSize;
    DWORD status = ERROR_SUCCESS;

    const WideString log = logging_detail::ToUpper(logName ? logName : TEXT(""));
    const WideString module = logging_detail::ToUpper(moduleName ? moduleName : TEXT(""));

    unique_hkey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return status;

    WideString configuredFolder;
    if (logging_detail::ReadRegistryString(key.get(), TEXT("LogFolder"), logging_detail::Termination::Required,
                                           configuredFolder) == ERROR_SUCCESS) {
      if (configuredFolder.empty() || configuredFolder.back() != TEXT('\\')) configuredFolder += TEXT('\\');
      folder = std::move(configuredFolder);
    } else {
      status = ERROR_INVALID_PARAMETER;
    }

    // Each override is read only when the value before it in the chain was accepted.
    DWORD value = 0;
    if (logging_detail::ReadRegistryDword(key.get(), TEXT("LogLevel"), value) == ERROR_SUCCESS && IsAcceptedLevel(value)) {
      level = static_cast<LONG>(value);
      const WideString forLog = TEXT("LogLevel (") + log + TEXT(")");
      if (logging_detail::ReadRegistryDword(key.get(), forLog.c_str(), value) == ERROR_SUCCESS && IsAcceptedLevel(value)) {
        level = static_cast<LONG>(value);
        const WideString forModule = TEXT("LogLevel (") + log + TEXT(":") + module + TEXT(")");
        if (logging_detail::ReadRegistryDword(key.get(), forModule.c_str(), value) == ERROR_SUCCESS &&
            IsAcceptedLevel(value))
          level = static_cast<LONG>(value);
      }
    } else {
      status = ERROR_INVALID_PARAMETER;
    }

    if (logging_detail::ReadRegistryDword(key.get(), TEXT("LogMaxSize"), value) == ERROR_SUCCESS && IsAcceptedSize(value)) {
      maxSize = value;
      const WideString forLog = TEXT("LogMaxSize (") + log + TEXT(")");
      if (logging_detail::ReadRegistryDword(key.get(), forLog.c_str(), value) == ERROR_SUCCESS && IsAcceptedSize(value))
        maxSize = value;
    } else {
      status = ERROR_INVALID_PARAMETER;
    }
    return status;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD CCommonLog::LogInit(LPCWSTR logName, LPCWSTR moduleName) {
  try {
    const WideString log = logName ? logName : TEXT("");
    WideString folder;
    LONG level = kDefaultLevel;
    DWORD maxSize = kDefaultMaxSize;
    ReadConfiguration(logName, moduleName, folder, level, maxSize);

    if (!mEntryMutex) mEntryMutex.reset(CreateMutexW(nullptr, FALSE, nullptr));
    // A second LogInit replaces the configuration between two entries, never during one.
    const CCommonLogEntry entry(*this);
    mModuleName = moduleName ? moduleName : TEXT("");
    mFileMutex.reset();

    if (ProbeLogFile(folder, log) != ERROR_SUCCESS) {
      folder = DefaultFolder();
      if (DWORD status = ProbeLogFile(folder, log); status != ERROR_SUCCESS) {
        // Silent, also when an earlier LogInit had configured a level: the file mutex is gone.
        mLevel = kLevelSilent;
        return status;
      }
    }

    unique_handle fileMutex;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD status = ERROR_SUCCESS;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kFileMutexSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
      const unique_hlocal descriptorHolder(descriptor);
      SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
      fileMutex.reset(CreateMutexW(&attributes, FALSE, FileMutexName(folder, log.c_str()).c_str()));
    }
    if (!fileMutex) {
      status = GetLastError();
      mBasePath = kMutexErrorBasePath;
      mMaxSize = kMutexErrorMaxSize;
      mLevel = kLevelSilent;
      return status != ERROR_SUCCESS ? status : ERROR_INVALID_HANDLE;
    }

    mFileMutex = std::move(fileMutex);
    mLogName = log;
    mBasePath = folder + log;
    mLevel = level;
    mMaxSize = maxSize;
    if (mLevel > kLevelVerbose) return ERROR_SUCCESS;

    const WideString source = mModuleName + TEXT("!CCommonLog::LogInit");
    const WideString announcement =
        logging_detail::FormatWide(kAnnouncement, mModuleName.c_str(), LevelName(mLevel), static_cast<LONG>(mMaxSize));
    return WriteEntry(source.c_str(), kLevelVerbose, announcement.c_str());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

void CCommonLog::SetFunctionName(LPCWSTR name) {
  // A silent log writes nothing, so the name is not needed; callers that come before LogInit
  // (whose entry-mutex waits fail) must not race on it.
  if (mLevel > kLevelError) return;
  try {
    mFunctionName = name ? name : TEXT("");
  } catch (const std::bad_alloc&) {
    mFunctionName.clear();
  }
}

DWORD CCommonLog::LogVerbose(LPCWSTR format, ...) {
  if (mLevel > kLevelVerbose) return ERROR_SUCCESS;
  va_list args;
  va_start(args, format);
  const DWORD status = LogAtLevel(kLevelVerbose, format, args);
  va_end(args);
  return status;
}

DWORD CCommonLog::LogInfo(LPCWSTR format, ...) {
  if (mLevel > kLevelInformation) return ERROR_SUCCESS;
  va_list args;
  va_start(args, format);
  const DWORD status = LogAtLevel(kLevelInformation, format, args);
  va_end(args);
  return status;
}

DWORD CCommonLog::LogWarning(LPCWSTR format, ...) {
  if (mLevel > kLevelWarning) return ERROR_SUCCESS;
  va_list args;
  va_start(args, format);
  const DWORD status = LogAtLevel(kLevelWarning, format, args);
  va_end(args);
  return status;
}

DWORD CCommonLog::LogAtLevel(LONG level, LPCWSTR format, va_list args) {
  try {
    const WideString message = logging_detail::FormatWideV(format, args);
    const WideString source = mModuleName + TEXT("!") + mFunctionName;
    return WriteEntry(source.c_str(), level, message.c_str());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD CCommonLog::WriteEntry(LPCWSTR source, LONG level, LPCWSTR message) {
  if (level < kLevelNone || level > kLevelError) return ERROR_INVALID_PARAMETER;
  // Without the file mutex nothing may touch the file or the shared buffers.
  const DWORD wait = WaitForSingleObject(mFileMutex.get(), INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return wait == WAIT_FAILED ? GetLastError() : wait;
  const unique_mutex_release hold(mFileMutex.get());
  try {
    return WriteLockedEntry(source ? source : TEXT(""), level, message ? message : TEXT(""), wait == WAIT_ABANDONED);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD CCommonLog::WriteLockedEntry(LPCWSTR source, LONG level, LPCWSTR message, bool abandoned) {
  const WideString& path = mPath.assign(mBasePath).append(TEXT(".log"));
  unique_file file = OpenLog(path, kLineAccess, 0);
  if (!file) return GetLastError();

  RotateIfFull(file);
  if (!file) {
    file = OpenLog(path, kLineAccess, 0);
    if (!file) return GetLastError();
  }
  if (abandoned) EndTornLine(file.get());

  mText.assign(source).append(TEXT("| ")).append(message);
  SYSTEMTIME now;
  GetLocalTime(&now);
  if (!logging_detail::AssignFormatted(mLine, kLineFormat, now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute,
                                       now.wSecond, now.wMilliseconds, LevelName(level), mText.c_str()) ||
      mLine.empty())
    return ERROR_INVALID_PARAMETER;

  // One write for the whole line, so it is never split between two writers.
  const DWORD bytes = static_cast<DWORD>(mLine.size() * sizeof(WCHAR));
  DWORD written = 0;
  const DWORD error = WriteFile(file.get(), mLine.data(), bytes, &written, nullptr) ? ERROR_SUCCESS : GetLastError();
  if (!error && written == bytes) return ERROR_SUCCESS;
  // Torn: under the file mutex nothing else appended, so the line began `written` bytes
  // before the end. Measured only now, so a whole line costs no size query.
  LARGE_INTEGER before;
  const bool sized = written > 0 && GetFileSizeEx(file.get(), &before);
  file.reset();
  if (sized) {
    before.QuadPart -= written;
    CutBack(path, before);
  }
  return error ? error : ERROR_DISK_FULL;
}

DWORD CCommonLog::RotateIfFull(unique_file& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) return GetLastError();
  if (size.QuadPart < static_cast<LONGLONG>(mMaxSize)) return ERROR_SUCCESS;

  file.reset();
  const WideString current = mBasePath + TEXT(".log");
  const WideString previous = mBasePath + TEXT(".lo_");
  DeleteFileW(previous.c_str());
  if (!MoveFileExW(current.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    fwprintf(stderr, kRotationFailure, current.c_str());
    return ERROR_PATH_NOT_FOUND;
  }
  file = OpenLog(current, kLineAccess, FILE_FLAG_RANDOM_ACCESS);
  return file ? ERROR_SUCCESS : GetLastError();
}

CCommonLogEntry::CCommonLogEntry(CCommonLog& log) {
  HANDLE mutex = log.EntryMutex();
  const DWORD wait = WaitForSingleObject(mutex, INFINITE);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) mHeld.reset(mutex);
}
