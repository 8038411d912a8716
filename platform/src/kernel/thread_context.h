// What the kernel layer keeps per thread: the cached thread id, the hazard slot that
// protects the object a call is working on, and the mutexes the thread owns (abandoned
// when the thread ends).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <vector>

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

class KernelObject;
class MutexObject;
class ThreadObject;

// One per thread, reused by later threads. `object` is the object a call of this thread
// may be touching without holding a reference; CloseHandle waits for it to move on.
struct HazardRecord {
  std::atomic<KernelObject*> object{nullptr};
  std::atomic<bool> inUse{false};
  HazardRecord* next = nullptr;
};

struct ThreadContext {
  pid_t tid = 0;
  HazardRecord* hazard = nullptr;
  // Mutexes this thread owns, most recent last.
  std::vector<MutexObject*> ownedMutexes;
  // The thread object when the thread came from CreateThread.
  ThreadObject* threadObject = nullptr;
  // What the thread's handle reports once it has ended (ExitThread or the routine's result).
  unsigned exitCode = 0;
};

ThreadContext& CreateThreadContext();

// constinit: no dynamic initialisation, so no TLS wrapper call (clang would reference a hidden one).
extern thread_local constinit ThreadContext* t_threadContext __attribute__((tls_model("initial-exec")));

inline ThreadContext& CurrentThread() {
  ThreadContext* context = t_threadContext;
  if (__builtin_expect(context == nullptr, 0)) return CreateThreadContext();
  return *context;
}

// The first hazard record; the list only grows.
HazardRecord* FirstHazardRecord();

// Defined by the mutex code: gives up every mutex the ending thread still owns.
void AbandonOwnedMutexes(ThreadContext& context);
// In a child process after fork(): the mutexes the forking thread owned belong to the parent
// still, so the child must neither release nor abandon them.
void ForgetOwnedMutexesAfterFork(ThreadContext& context);

}  // namespace platform::kernel
#pragma GCC visibility pop
