// One process of logging_bench's multi-process runs:
//   logging_bench_worker <server|server-floor|server-win32floor|common|common-floor|common-win32floor> <start event> <ready semaphore> <count>
// Sets up, releases the ready semaphore once, waits for the start event, then does `count`
// lines of the mode's work.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/logging_bench_common.h"

namespace {

std::u16string Wide(const char* text) {
  std::u16string wide;
  for (const char* c = text; *c; ++c) wide.push_back(static_cast<char16_t>(*c));
  return wide;
}

template <class Work>
int RunAfter(HANDLE start, HANDLE ready, long count) {
  Work work;
  ReleaseSemaphore(ready, 1, nullptr);
  if (WaitForSingleObject(start, INFINITE) != WAIT_OBJECT_0) return 3;
  for (long i = 0; i < count; ++i) work.Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <mode> <start event> <ready semaphore> <count>\n", argv[0]);
    return 2;
  }
  HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, Wide(argv[2]).c_str());
  HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, Wide(argv[3]).c_str());
  if (!start || !ready) return 3;
  const long count = std::atol(argv[4]);
  const std::string mode = argv[1];
  if (mode == "server") return RunAfter<logbench::ServerLogWork>(start, ready, count);
  if (mode == "server-floor") return RunAfter<logbench::ServerFloorWork>(start, ready, count);
  if (mode == "server-win32floor") return RunAfter<logbench::ServerWin32FloorWork>(start, ready, count);
  if (mode == "common-win32floor") return RunAfter<logbench::CommonWin32FloorWork>(start, ready, count);
  if (mode == "common") return RunAfter<logbench::CommonLogWork>(start, ready, count);
  if (mode == "common-floor") return RunAfter<logbench::CommonFloorWork>(start, ready, count);
  return 2;
}
