// Lock/unlock of named and unnamed mutexes, uncontended and contended, and the wait/set
// round trip of events between two threads and two processes, with pthread_mutex and a
// raw futex as the floor. Also an event's whole life while another thread waits, and the
// zone and local time as an indication's time stamp reads them, with localtime_r beside.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <benchmark/benchmark.h>
#include <windows.h>

#include "testing/machine_root.h"

namespace {

qxtesting::ScopedMachineRoot* g_root = nullptr;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// The classic three-state futex mutex (0 free, 1 locked, 2 locked with waiters).
struct FutexMutex {
  std::atomic<uint32_t> word{0};
  void lock() {
    uint32_t c = 0;
    if (word.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = word.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      Futex(&word, FUTEX_WAIT, 2);
      c = word.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (word.exchange(0, std::memory_order_release) == 2) Futex(&word, FUTEX_WAKE, 1);
  }
};

pthread_mutex_t g_pthreadMutex = PTHREAD_MUTEX_INITIALIZER;
FutexMutex g_futexMutex;
HANDLE g_namedMutex = nullptr;
HANDLE g_unnamedMutex = nullptr;

void BM_PthreadMutex(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&g_pthreadMutex);
    pthread_mutex_unlock(&g_pthreadMutex);
  }
}
BENCHMARK(BM_PthreadMutex)->Threads(1)->Threads(2)->Threads(4);

// What the named mutex is built on: a robust, process-shared pthread mutex.
pthread_mutex_t g_robustMutex;

void BM_RobustSharedPthreadMutex(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_trylock(&g_robustMutex);
    pthread_mutex_unlock(&g_robustMutex);
  }
}
BENCHMARK(BM_RobustSharedPthreadMutex);

void BM_FutexMutex(benchmark::State& state) {
  for (auto _ : state) {
    g_futexMutex.lock();
    g_futexMutex.unlock();
  }
}
BENCHMARK(BM_FutexMutex)->Threads(1)->Threads(2)->Threads(4);

void MutexLoop(benchmark::State& state, HANDLE mutex) {
  for (auto _ : state) {
    if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) state.SkipWithError("wait failed");
    ReleaseMutex(mutex);
  }
}

void BM_NamedMutex(benchmark::State& state) { MutexLoop(state, g_namedMutex); }
BENCHMARK(BM_NamedMutex)->Threads(1)->Threads(2)->Threads(4);

void BM_UnnamedMutex(benchmark::State& state) { MutexLoop(state, g_unnamedMutex); }
BENCHMARK(BM_UnnamedMutex)->Threads(1)->Threads(2)->Threads(4);

// The cost of a handle call itself: a wait on an event that is already set.
void BM_WaitOnSetEvent(benchmark::State& state) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(event, 0));
  CloseHandle(event);
}
BENCHMARK(BM_WaitOnSetEvent);

// Create, set and close an event while another thread of the process waits on a handle
// of its own, as the host's threads do: the close has borrowers elsewhere to think of.
void BM_CreateSetCloseEvent(benchmark::State& state) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread peer([stop] { WaitForSingleObject(stop, INFINITE); });
  for (auto _ : state) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetEvent(event);
    CloseHandle(event);
  }
  SetEvent(stop);
  peer.join();
  CloseHandle(stop);
}
BENCHMARK(BM_CreateSetCloseEvent);

void BM_GetTimeZoneInformation(benchmark::State& state) {
  for (auto _ : state) {
    TIME_ZONE_INFORMATION info{};
    benchmark::DoNotOptimize(GetTimeZoneInformation(&info));
  }
}
BENCHMARK(BM_GetTimeZoneInformation);

void BM_GetLocalTime(benchmark::State& state) {
  for (auto _ : state) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_GetLocalTime);

void BM_LocaltimeFloor(benchmark::State& state) {
  for (auto _ : state) {
    const time_t now = time(nullptr);
    tm local{};
    benchmark::DoNotOptimize(localtime_r(&now, &local));
  }
}
BENCHMARK(BM_LocaltimeFloor);

// One round trip: set "ping", the other side waits for it and sets "pong", wait for "pong".
void EventRoundTrip(benchmark::State& state, bool named) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, named ? u"bench-ping" : nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, named ? u"bench-pong" : nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load()) return;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop.store(true);
  SetEvent(ping);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
}

void BM_EventRoundTripThreads(benchmark::State& state) { EventRoundTrip(state, false); }
BENCHMARK(BM_EventRoundTripThreads)->UseRealTime();

void BM_NamedEventRoundTripThreads(benchmark::State& state) { EventRoundTrip(state, true); }
BENCHMARK(BM_NamedEventRoundTripThreads)->UseRealTime();

void BM_NamedEventRoundTripProcesses(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, u"bench-proc-ping");
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, u"bench-proc-pong");
  const pid_t child = fork();
  if (child == 0) {
    HANDLE childPing = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"bench-proc-ping");
    HANDLE childPong = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"bench-proc-pong");
    for (;;) {
      WaitForSingleObject(childPing, INFINITE);
      SetEvent(childPong);
    }
  }
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_NamedEventRoundTripProcesses)->UseRealTime();

// The floor: a futex word flipped between two threads.
void BM_FutexRoundTripThreads(benchmark::State& state) {
  std::atomic<uint32_t> turn{0};  // 0: main's turn to send, 1: partner's turn, 2: stop
  std::thread partner([&] {
    for (;;) {
      uint32_t t;
      while ((t = turn.load()) == 0) Futex(&turn, FUTEX_WAIT_PRIVATE, 0);
      if (t == 2) return;
      turn.store(0);
      Futex(&turn, FUTEX_WAKE_PRIVATE, 1);
    }
  });
  for (auto _ : state) {
    turn.store(1);
    Futex(&turn, FUTEX_WAKE_PRIVATE, 1);
    while (turn.load() == 1) Futex(&turn, FUTEX_WAIT_PRIVATE, 1);
  }
  turn.store(2);
  Futex(&turn, FUTEX_WAKE_PRIVATE, 1);
  partner.join();
}
BENCHMARK(BM_FutexRoundTripThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_root = new qxtesting::ScopedMachineRoot();
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&g_robustMutex, &attributes);
  g_namedMutex = CreateMutexW(nullptr, FALSE, u"Global\\bench-mutex");
  g_unnamedMutex = CreateMutexW(nullptr, FALSE, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CloseHandle(g_namedMutex);
  CloseHandle(g_unnamedMutex);
  delete g_root;
  return 0;
}
