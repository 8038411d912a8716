// Child process of the server log's multi-process tests: waits for the start event, writes
// `count` Error lines through its own CServerLog and records each line's status.
//   server_log_writer <start event> <process number> <count> <payload length> <results file>
// The results file gets one line per entry: "<seq> <status>".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/server_log.h"
#include "logging/tests/support/log_test_support.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <start event> <process> <count> <payload length> <results file>\n", argv[0]);
    return 2;
  }
  const std::u16string startEvent = logtest::Utf16(argv[1]);
  const int process = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int payloadLength = std::atoi(argv[4]);

  CServerLog log;
  log.SetSource(TEXT("Writer::"));
  log.Init();

  HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, startEvent.c_str());
  if (!start || WaitForSingleObject(start, INFINITE) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "server_log_writer: no start event (error %u)\n", GetLastError());
    return 3;
  }
  CloseHandle(start);

  std::string results;
  const std::u16string payload(static_cast<size_t>(payloadLength), u'a' + process % 26);
  for (int seq = 0; seq < count; ++seq) {
    const DWORD status = log.LogError(TEXT("proc=%d seq=%d payload=%s"), process, seq, payload.c_str());
    results += std::to_string(seq) + " " + std::to_string(status) + "\n";
  }

  FILE* out = std::fopen(argv[5], "w");
  if (!out) return 4;
  std::fputs(results.c_str(), out);
  return std::fclose(out) == 0 ? 0 : 4;
}
