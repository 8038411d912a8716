// What the kernel layer keeps per thread: the cached thread id, the hazard record that
// protects the handle a call is working on, and the mutexes the thread owns (abandoned
// when the thread ends).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "winnt.h"

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

class KernelObject;
class MutexObject;
class ThreadObject;

// One per thread, reused by later threads. `handle` is the last handle the thread borrowed
// and stays set after the call, so the next call on it skips the table; CloseHandle clears
// it in every record (compare-and-swap) and then waits for any call that read it before
// that to end (`busy`, set by the owner thread for the length of each borrow).
struct HazardRecord {
  std::atomic<uintptr_t> handle{0};
  std::atomic<uint32_t> busy{0};
  std::atomic<bool> inUse{false};
  HazardRecord* next = nullptr;
};

struct ThreadContext {
  pid_t tid = 0;
  HazardRecord* hazard = nullptr;
  // Whether this process's borrowers use asymmetric fences (see the handle table); the
  // same for every thread, copied here to spare the calls a look-up.
  bool asymmetricFences = false;
  // What `hazard->handle` names, valid while it is set (read by this thread only).
  KernelObject* borrowedObject = nullptr;
  DWORD borrowedAccess = 0;
  // Mutexes this thread owns, most recent first, linked through the mutexes themselves.
  MutexObject* ownedMutexes = nullptr;
  // The thread object when the thread came from CreateThread.
  ThreadObject* threadObject = nullptr;
  // What the thread's handle reports once it has ended (ExitThread or the routine's result).
  unsigned exitCode = 0;
};

ThreadContext& CreateThreadContext();

// Defined by the handle table: registers for asymmetric fences once per process.
bool AsymmetricFencesRegistered();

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
