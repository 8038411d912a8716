// Lines per second of the server log and the diagnostic log from one thread, several threads
// and several processes, each beside its floor (the same bytes written with bare
// open/write/close under the same kind of machine-wide lock) in the same run; and CMutex
// lock/unlock beside pthread_mutex.
#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/logging_bench_common.h"
#include "sync/mutex.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace {

// A machine root of the benchmark's own, made before main and removed at exit.
qxtesting::ScopedMachineRoot g_root;

// --- One process, one or more threads --------------------------------------------------------

template <class Work>
void BM_Lines(benchmark::State& state) {
  static Work* work = nullptr;
  if (state.thread_index() == 0) work = new Work();
  for (auto _ : state) work->Run();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete work;
    work = nullptr;
  }
}

// Google Benchmark starts all threads of a run together and each thread's setup runs before
// any of them enters the loop; thread 0 owns the shared work object, which the others use.
void SharedWorkThreads(benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(8)->UseRealTime(); }

BENCHMARK_TEMPLATE(BM_Lines, logbench::ServerFloorWork)->Name("ServerLog/floor")->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lines, logbench::ServerWin32FloorWork)->Name("ServerLog/win32floor")->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lines, logbench::ServerLogWork)->Name("ServerLog/log")->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lines, logbench::CommonFloorWork)->Name("CommonLog/floor")->Apply(SharedWorkThreads);
BENCHMARK_TEMPLATE(BM_Lines, logbench::CommonWin32FloorWork)->Name("CommonLog/win32floor")->Apply(SharedWorkThreads);
BENCHMARK_TEMPLATE(BM_Lines, logbench::CommonLogWork)->Name("CommonLog/log")->Apply(SharedWorkThreads);

// --- Several processes ---------------------------------------------------------------------

constexpr int kProcesses = 4;
constexpr long kLinesPerProcess = 20000;

void BM_Processes(benchmark::State& state, const char* mode) {
  const std::string program = QX_LOGGING_BENCH_WORKER;
  const std::string startName = "Global\\LoggingBenchStart";
  const std::string readyName = "Global\\LoggingBenchReady";
  const std::string count = std::to_string(kLinesPerProcess);
  for (auto _ : state) {
    state.PauseTiming();
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, u"Global\\LoggingBenchStart");
    HANDLE ready = CreateSemaphoreW(nullptr, 0, kProcesses, u"Global\\LoggingBenchReady");
    std::vector<pid_t> workers;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = qxtesting::SpawnChild(program, {mode, startName, readyName, count});
      if (pid > 0) workers.push_back(pid);
    }
    // The clock starts once every worker has set itself up and waits for the start.
    for (size_t p = 0; p < workers.size(); ++p)
      if (WaitForSingleObject(ready, 30000) != WAIT_OBJECT_0) state.SkipWithError("a worker did not start");
    state.ResumeTiming();
    SetEvent(start);
    for (pid_t pid : workers) {
      if (qxtesting::WaitExit(pid) != 0) state.SkipWithError("a worker failed");
    }
    state.PauseTiming();
    CloseHandle(start);
    CloseHandle(ready);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kLinesPerProcess);
}

BENCHMARK_CAPTURE(BM_Processes, server_floor, "server-floor")->Name("ServerLog/floor/processes:4")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Processes, server_win32floor, "server-win32floor")->Name("ServerLog/win32floor/processes:4")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Processes, server, "server")->Name("ServerLog/log/processes:4")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Processes, common_floor, "common-floor")->Name("CommonLog/floor/processes:4")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Processes, common_win32floor, "common-win32floor")->Name("CommonLog/win32floor/processes:4")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Processes, common, "common")->Name("CommonLog/log/processes:4")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- CMutex ----------------------------------------------------------------------------------

void BM_CMutex(benchmark::State& state) {
  static CMutex* mutex = nullptr;
  if (state.thread_index() == 0) mutex = new CMutex();
  for (auto _ : state) {
    mutex->Lock();
    mutex->Unlock();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete mutex;
    mutex = nullptr;
  }
}

void BM_PthreadMutex(benchmark::State& state) {
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same recursive kind of mutex as CMutex's (a Win32 mutex may be locked again by its owner).
void BM_PthreadRecursiveMutex(benchmark::State& state) {
  static pthread_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  state.SetItemsProcessed(state.iterations());
}

// The Win32 mutex CMutex wraps, waited for and released bare: what CMutex itself adds is the
// difference to this.
void BM_Win32Mutex(benchmark::State& state) {
  static HANDLE mutex = nullptr;
  if (state.thread_index() == 0) mutex = CreateMutexW(nullptr, FALSE, nullptr);
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    CloseHandle(mutex);
    mutex = nullptr;
  }
}

BENCHMARK(BM_PthreadMutex)->Name("Mutex/pthread")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PthreadRecursiveMutex)->Name("Mutex/pthread_recursive")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Win32Mutex)->Name("Mutex/win32")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CMutex)->Name("Mutex/CMutex")->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
