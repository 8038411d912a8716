// Shared by logging_bench and its worker processes: the work of one process in each mode, for
// the logs and for the floors they are measured against (the same bytes written with bare
// open/write/close under the same kind of machine-wide lock).
#pragma once

#include <windows.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "logging/common_log.h"
#include "logging/server_log.h"

namespace logbench {

// The server log's line for a CMutex failure and the diagnostic log's line for a sent
// indication, as the logs write them; the floors write exactly these bytes.
inline const std::string kServerLine =
    " [03/14/2012 09:26:53:058] [Error] - Mutex::CreateSemaphore(Mutex) failed.  Last error:  8\r\n";
inline const std::u16string kCommonLine =
    u"03/14/2012 09:26:53.058 [Information] QXWmiDiskTEvt.DLL!CQXDiskTIndProv::FireEvent| Indication has been sent.\r\n";

inline std::string RootPath(const std::string& name) { return std::string(std::getenv("WMIHOST_ROOT")) + "/" + name; }

inline void AppendBare(const std::string& path, const void* bytes, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  if (write(fd, bytes, size) != static_cast<ssize_t>(size)) throw std::runtime_error("short write to " + path);
  close(fd);
}

// The same through the platform's file calls, as module code must write: CreateFileW for
// appending, WriteFile, CloseHandle. The floors' files sit beside the logs' own, as mapping a
// Windows path costs per folder.
inline void AppendWin32(const std::u16string& path, const void* bytes, size_t size) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the floor file");
  DWORD written = 0;
  if (!WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) || written != size)
    throw std::runtime_error("short write to the floor file");
  CloseHandle(file);
}

// The server log: one CMutex-style Error line per call.
struct ServerLogWork {
  ServerLogWork() {
    log.SetSource(TEXT("Mutex::"));
    log.Init();
  }
  void Run() { log.LogError(TEXT("CreateSemaphore(Mutex) failed.  Last error:  %d"), 8); }
  CServerLog log;
};

// Its floor: the same bytes, bare open/append/close, under a named semaphore waited for at
// most a second, as the log waits.
struct ServerFloorWork {
  ServerFloorWork() : path(RootPath("server-floor.log")) {
    semaphore = CreateSemaphoreW(nullptr, 1, 1, TEXT("BENCHSERVERFLOOR.LOG"));
  }
  ~ServerFloorWork() { CloseHandle(semaphore); }
  void Run() {
    const bool held = WaitForSingleObject(semaphore, 1000) == WAIT_OBJECT_0;
    AppendBare(path, kServerLine.data(), kServerLine.size());
    if (held) ReleaseSemaphore(semaphore, 1, nullptr);
  }
  std::string path;
  HANDLE semaphore;
};

// The same floor through the platform's file calls.
struct ServerWin32FloorWork {
  ServerWin32FloorWork() { semaphore = CreateSemaphoreW(nullptr, 1, 1, TEXT("BENCHSERVERFLOOR.LOG")); }
  ~ServerWin32FloorWork() { CloseHandle(semaphore); }
  void Run() {
    const bool held = WaitForSingleObject(semaphore, 1000) == WAIT_OBJECT_0;
    AppendWin32(u"C:\\WINDOWS\\system32\\wbem\\logs\\server-floor.log", kServerLine.data(), kServerLine.size());
    if (held) ReleaseSemaphore(semaphore, 1, nullptr);
  }
  HANDLE semaphore;
};

// The diagnostic log: one Information entry by the calling protocol.
struct CommonLogWork {
  CommonLogWork() { log.LogInit(TEXT("QXWBEMServer"), TEXT("QXWmiDiskTEvt.DLL")); }
  void Run() {
    const CCommonLogEntry entry(log);
    log.SetFunctionName(TEXT("CQXDiskTIndProv::FireEvent"));
    log.LogInfo(TEXT("Indication has been sent."));
  }
  CCommonLog log;
};

// Its floor: the same UTF-16 bytes, bare open/append/close, under a plain named mutex.
struct CommonFloorWork {
  CommonFloorWork() : path(RootPath("common-floor.log")) {
    mutex = CreateMutexW(nullptr, FALSE, TEXT("Global\\BenchCommonFloor"));
  }
  ~CommonFloorWork() { CloseHandle(mutex); }
  void Run() {
    WaitForSingleObject(mutex, INFINITE);
    AppendBare(path, kCommonLine.data(), kCommonLine.size() * sizeof(char16_t));
    ReleaseMutex(mutex);
  }
  std::string path;
  HANDLE mutex;
};

// The same floor through the platform's file calls.
struct CommonWin32FloorWork {
  CommonWin32FloorWork() { mutex = CreateMutexW(nullptr, FALSE, TEXT("Global\\BenchCommonFloor")); }
  ~CommonWin32FloorWork() { CloseHandle(mutex); }
  void Run() {
    WaitForSingleObject(mutex, INFINITE);
    AppendWin32(u"C:\\WINDOWS\\system32\\wbem\\logs\\common-floor.log", kCommonLine.data(), kCommonLine.size() * sizeof(char16_t));
    ReleaseMutex(mutex);
  }
  HANDLE mutex;
};

}  // namespace logbench
