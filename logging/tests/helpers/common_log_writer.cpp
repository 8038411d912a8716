// Child process of the diagnostic log's multi-process tests: configures its own CCommonLog
// from the registry, waits for the start event, writes `count` Information entries following
// the calling protocol and records each entry's status.
//   common_log_writer <start event> <process number> <count> <payload length> <results file>
// The results file gets one line per entry: "<seq> <status>".
//   common_log_writer --die-holding <file mutex name> <log path>
// Takes the log's file mutex, appends the first half of a line and ends without releasing
// it, as a writer killed mid-line would: the mutex is left abandoned.
#include <windows.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/common_log.h"
#include "logging/tests/support/log_test_support.h"

namespace {

int DieHolding(const char* mutexName, const char* logPath) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, logtest::Utf16(mutexName).c_str());
  if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 3;
  HANDLE file = CreateFileW(logtest::Utf16(logPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  // Half a line, ending in half a code unit.
  static const BYTE kTorn[] = {'0', 0, '3', 0, '/', 0, '1'};
  DWORD written = 0;
  if (!WriteFile(file, kTorn, sizeof(kTorn), &written, nullptr) || written != sizeof(kTorn)) return 5;
  _exit(0);  // still owning the mutex
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--die-holding") == 0) return DieHolding(argv[2], argv[3]);
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <start event> <process> <count> <payload length> <results file>\n", argv[0]);
    return 2;
  }
  const std::u16string startEvent = logtest::Utf16(argv[1]);
  const int process = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int payloadLength = std::atoi(argv[4]);

  CCommonLog log;
  log.LogInit(TEXT("QXWBEMServer"), TEXT("QXWmiDiskTEvt.DLL"));

  HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, startEvent.c_str());
  if (!start || WaitForSingleObject(start, INFINITE) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "common_log_writer: no start event (error %u)\n", GetLastError());
    return 3;
  }
  CloseHandle(start);

  std::string results;
  const std::u16string payload(static_cast<size_t>(payloadLength), u'a' + process % 26);
  for (int seq = 0; seq < count; ++seq) {
    DWORD status;
    {
      const CCommonLogEntry entry(log);
      log.SetFunctionName(TEXT("Writer::Run"));
      status = log.LogInfo(TEXT("proc=%d seq=%d %s"), process, seq, payload.c_str());
    }
    results += std::to_string(seq) + " " + std::to_string(status) + "\n";
  }

  FILE* out = std::fopen(argv[5], "w");
  if (!out) return 4;
  std::fputs(results.c_str(), out);
  return std::fclose(out) == 0 ? 0 : 4;
}
