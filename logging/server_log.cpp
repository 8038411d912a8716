#include "logging/server_log.h"

#include <holders.h>

#include <cstdarg>
#include <new>
#include <string>
#include <vector>

#include "logging/registry_value.h"
#include "logging/wide_format.h"

using logging_detail::WideString;

namespace {

constexpr LPCWSTR kConfigKey = TEXT("Software\\Quexal\\WBEM\\ServerLOGGING");
constexpr LPCWSTR kDefaultFileUnderWindows = TEXT("\\system32\\wbem\\logs\\qxwbems.log");
constexpr LPCWSTR kLineFormat = TEXT(" [%02d/%02d/%d %02d:%02d:%02d:%03d] [%s] - %s\r\n");
constexpr LPCWSTR kKindNames[] = {TEXT("Information"), TEXT("Warning"), TEXT("Error")};
constexpr LONG kDefaultVerbosity = 1;
constexpr DWORD kDefaultKindMask = 7;
constexpr UINT kWindowsDirectoryChars = 32768;
constexpr size_t kOnePassUnits = 65536;

// The Windows directory followed by the default file name; empty if the system can't say.
WideString DefaultFilePath() {
  std::vector<WCHAR> directory(kWindowsDirectoryChars);
  const UINT length = GetWindowsDirectoryW(directory.data(), kWindowsDirectoryChars);
  if (length == 0 || length >= kWindowsDirectoryChars) return {};
  return WideString(directory.data(), length) + kDefaultFileUnderWindows;
}

unique_file OpenLogFile(const WideString& path, DWORD access, DWORD disposition) {
  return unique_file(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                 FILE_FLAG_RANDOM_ACCESS, nullptr));
}

// Writes all of `size` bytes at the handle's position (or at the end, for an append handle).
// A line the file system took only in part (a full disk, a file size limit) is cut off again
// while the semaphore is held, so the next line does not continue the torn one. The line's
// handle may only append, so the file is opened once more for writing.
void CutBack(const WideString& path, LARGE_INTEGER size) {
  unique_file file = OpenLogFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  LARGE_INTEGER now;
  if (file && GetFileSizeEx(file.get(), &now) && now.QuadPart > size.QuadPart &&
      SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN))
    SetEndOfFile(file.get());
}

DWORD WriteAll(HANDLE file, const BYTE* data, size_t size, size_t* total = nullptr) {
  size_t done = 0;
  DWORD status = ERROR_SUCCESS;
  while (done < size) {
    const size_t left = size - done;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    const BOOL ok = WriteFile(file, data + done, chunk, &written, nullptr);
    done += written;
    if (!ok) {
      status = GetLastError();
      break;
    }
    if (written == 0) {
      status = ERROR_DISK_FULL;
      break;
    }
  }
  if (total) *total = done;
  return status;
}

// Reads up to `size` bytes; fewer only at the end of the file.
DWORD ReadUpTo(HANDLE file, BYTE* data, DWORD size, DWORD& total) {
  total = 0;
  while (total < size) {
    DWORD read = 0;
    if (!ReadFile(file, data + total, size - total, &read, nullptr)) return GetLastError();
    if (read == 0) break;
    total += read;
  }
  return ERROR_SUCCESS;
}

// Offset of the first whole line in a tail of the file: just past its first CR LF, or `size`
// (nothing kept) when there is none. Only a CR followed by LF ends a line, so a stray CR
// inside a message is not taken for a boundary.
DWORD FirstLineStart(const BYTE* tail, DWORD size) {
  for (DWORD i = 0; i + 1 < size; ++i)
    if (tail[i] == '\r' && tail[i + 1] == '\n') return i + 2;
  return size;
}

// The line in the narrow text of the system code page (plain ASCII for this system's texts;
// anything else comes out as the code page's bytes, never as a lost line).
DWORD ToNarrow(const WideString& line, std::string& narrow) {
  const int length = static_cast<int>(line.size());
  // Three bytes per code unit hold the text in any code page (UTF-8 takes at most three, a
  // pair of units four), so the usual line converts in one pass; a huge one is measured first.
  int bytes = 0;
  if (line.size() <= kOnePassUnits) {
    narrow.assign(line.size() * 3, '\0');
    bytes = WideCharToMultiByte(CP_ACP, 0, line.data(), length, narrow.data(), static_cast<int>(narrow.size()), nullptr,
                                nullptr);
  }
  if (bytes > 0) {
    narrow.resize(static_cast<size_t>(bytes));
    return ERROR_SUCCESS;
  }
  bytes = WideCharToMultiByte(CP_ACP, 0, line.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return GetLastError();
  narrow.assign(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, line.data(), length, narrow.data(), bytes, nullptr, nullptr) != bytes)
    return GetLastError();
  return ERROR_SUCCESS;
}

WideString ComposeLine(DWORD kind, const WideString& text) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return logging_detail::FormatWide(kLineFormat, now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute, now.wSecond,
                                    now.wMilliseconds, kKindNames[kind], text.c_str());
}

}  // namespace

CServerLog::CServerLog() : mVerbosity(0), mKindMask(0) {}

void CServerLog::SetSource(LPCWSTR source) {
  try {
    mSource = source ? source : TEXT("");
  } catch (const std::bad_alloc&) {
    mSource.clear();
  }
}

DWORD CServerLog::Init() {
  try {
    WideString path = DefaultFilePath();
    LONG verbosity = kDefaultVerbosity;
    DWORD kinds = kDefaultKindMask;

    // Opened for reading and writing: an account that may only read the key gets the defaults.
    unique_hkey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ | KEY_WRITE, key.put()) == ERROR_SUCCESS) {
      WideString configured;
      if (logging_detail::ReadRegistryString(key.get(), TEXT("LOGFILENAME"), logging_detail::Termination::Optional,
                                           configured) == ERROR_SUCCESS) {
        path = std::move(configured);
        DWORD value = 0;
        if (logging_detail::ReadRegistryDword(key.get(), TEXT("LEVEL"), value) == ERROR_SUCCESS)
          verbosity = static_cast<LONG>(value);
        if (logging_detail::ReadRegistryDword(key.get(), TEXT("TYPE"), value) == ERROR_SUCCESS) kinds = value;
      }
    }
    if (path.empty()) return ERROR_INVALID_PARAMETER;

    mSemaphore.reset();
    mVerbosity = verbosity;
    mKindMask = kinds;
    mFilePath = std::move(path);

    // Count 1 means free. A new semaphore starts taken and is released once here, so that no
    // other process can get in before it exists; an existing one keeps its count.
    const WideString name = logging_detail::ToUpper(logging_detail::WithoutBackslashes(mFilePath));
    unique_handle semaphore(CreateSemaphoreW(nullptr, 0, 1, name.c_str()));
    if (!semaphore) return GetLastError();
    if (GetLastError() != ERROR_ALREADY_EXISTS) ReleaseSemaphore(semaphore.get(), 1, nullptr);
    mSemaphore = std::move(semaphore);
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD CServerLog::Write(DWORD kind, LONG verbosity, LPCWSTR message) {
  if (verbosity > mVerbosity) return ERROR_SUCCESS;
  if (kind >= sizeof(kKindNames) / sizeof(kKindNames[0])) return ERROR_INVALID_PARAMETER;
  if ((mKindMask & (1u << kind)) == 0) return ERROR_SUCCESS;

  try {
    // Append-only access: every write lands at the current end of the file, even when the
    // semaphore could not be created and writers are not serialised.
    unique_file file = OpenLogFile(mFilePath, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS);
    if (!file) return GetLastError();

    const DWORD wait = WaitForSingleObject(mSemaphore.get(), kSemaphoreTimeoutMs);
    if (wait == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    // A failed wait (no semaphore) writes unguarded; only a count we took is given back, so a
    // failed wait can never let a second writer in beside the one that holds it.
    const unique_semaphore_release hold(wait == WAIT_OBJECT_0 ? mSemaphore.get() : nullptr);

    // Checked on this handle, so the second open of Trim is paid only when a cut is due.
    LARGE_INTEGER size;
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart >= kTrimThreshold) Trim();

    std::string line;
    if (DWORD status = ToNarrow(ComposeLine(kind, mSource + (message ? message : TEXT(""))), line); status != 0)
      return status;
    size_t written = 0;
    const DWORD status = WriteAll(file.get(), reinterpret_cast<const BYTE*>(line.data()), line.size(), &written);
    // Torn: under the semaphore nothing else appended, so the line began `written` bytes
    // before the end. Measured only now, so a whole line costs no size query.
    LARGE_INTEGER before;
    if (status != ERROR_SUCCESS && written > 0 && GetFileSizeEx(file.get(), &before)) {
      before.QuadPart -= static_cast<LONGLONG>(written);
      CutBack(mFilePath, before);
    }
    return status;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD CServerLog::LogError(LPCWSTR format, ...) {
  try {
    va_list args;
    va_start(args, format);
    const WideString message = logging_detail::FormatWideV(format, args);
    va_end(args);
    return Write(kKindError, 1, message.c_str());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD CServerLog::Trim() {
  unique_file file = OpenLogFile(mFilePath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file) return GetLastError();

  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) return GetLastError();
  if (size.QuadPart < kTrimThreshold) return ERROR_SUCCESS;

  const unique_process_heap_ptr<BYTE> tail(static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kTrimKeep)));
  if (!tail) return ERROR_NOT_ENOUGH_MEMORY;

  LARGE_INTEGER tailStart;
  tailStart.QuadPart = size.QuadPart - kTrimKeep;
  if (!SetFilePointerEx(file.get(), tailStart, nullptr, FILE_BEGIN)) return GetLastError();
  DWORD tailSize = 0;
  if (DWORD status = ReadUpTo(file.get(), tail.get(), kTrimKeep, tailSize); status != ERROR_SUCCESS) return status;

  // The kept lines move to the front and the file is cut after them, in place: the file is
  // never empty in between, so a failure here loses none of the lines meant to be kept.
  const DWORD keptStart = FirstLineStart(tail.get(), tailSize);
  LARGE_INTEGER front;
  front.QuadPart = 0;
  if (!SetFilePointerEx(file.get(), front, nullptr, FILE_BEGIN)) return GetLastError();
  if (DWORD status = WriteAll(file.get(), tail.get() + keptStart, tailSize - keptStart); status != ERROR_SUCCESS)
    return status;
  if (!SetEndOfFile(file.get())) return GetLastError();
  return ERROR_SUCCESS;
}
