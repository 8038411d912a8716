#include "platform/src/kernel/thread_context.h"

#include <pthread.h>
#include <unistd.h>

namespace platform::kernel {

constinit thread_local ThreadContext* t_threadContext __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

std::atomic<HazardRecord*> g_hazardRecords{nullptr};

HazardRecord* AcquireHazardRecord() {
  for (HazardRecord* record = g_hazardRecords.load(std::memory_order_acquire); record; record = record->next) {
    bool expected = false;
    if (!record->inUse.load(std::memory_order_relaxed) &&
        record->inUse.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
      return record;
  }
  auto* record = new HazardRecord();
  record->inUse.store(true, std::memory_order_relaxed);
  HazardRecord* head = g_hazardRecords.load(std::memory_order_relaxed);
  do {
    record->next = head;
  // Sequentially consistent, as the reuse above: a closer that does not see this thread's
  // record yet is ordered before this thread's first borrow (see the handle table).
  } while (!g_hazardRecords.compare_exchange_weak(head, record, std::memory_order_seq_cst, std::memory_order_relaxed));
  return record;
}

// Ends the thread's kernel state when the thread ends (also for threads the platform did
// not start, and for the main thread at exit()).
struct ThreadContextGuard {
  ThreadContext* context = nullptr;
  ~ThreadContextGuard() {
    if (!context) return;
    AbandonOwnedMutexes(*context);
    context->hazard->handle.store(0, std::memory_order_release);
    context->hazard->busy.store(0, std::memory_order_release);
    context->hazard->inUse.store(false, std::memory_order_release);
    t_threadContext = nullptr;
    delete context;
  }
};

thread_local ThreadContextGuard t_guard;

void ResetTidInChild() {
  // The other records belong to threads the child does not have; left as they were, one
  // caught inside a call would keep every CloseHandle of the child waiting.
  const HazardRecord* mine = t_threadContext ? t_threadContext->hazard : nullptr;
  for (HazardRecord* record = g_hazardRecords.load(std::memory_order_relaxed); record; record = record->next) {
    if (record == mine) continue;
    record->handle.store(0, std::memory_order_relaxed);
    record->busy.store(0, std::memory_order_relaxed);
    record->inUse.store(false, std::memory_order_relaxed);
  }
  if (!t_threadContext) return;
  t_threadContext->tid = gettid();
  ForgetOwnedMutexesAfterFork(*t_threadContext);
}

}  // namespace

ThreadContext& CreateThreadContext() {
  static const int atfork = pthread_atfork(nullptr, nullptr, ResetTidInChild);
  (void)atfork;
  auto* context = new ThreadContext();
  context->tid = gettid();
  context->hazard = AcquireHazardRecord();
  context->asymmetricFences = AsymmetricFencesRegistered();
  t_guard.context = context;
  t_threadContext = context;
  return *context;
}

HazardRecord* FirstHazardRecord() { return g_hazardRecords.load(std::memory_order_acquire); }

}  // namespace platform::kernel
