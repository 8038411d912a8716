/*
 * Thin wrappers over the futex system calls. Time-outs become absolute monotonic deadlines once,
 * in DeadlineAfter, so a caller can repeat a wait with the same deadline without stretching it.
 * Both waits turn errno into a FutexWaitResult through FromErrno. Woken does not prove that a word
 * changed, so callers test their condition again.
 */
#include "platform/src/kernel/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef FUTEX2_SIZE_U32
#define FUTEX2_SIZE_U32 0x02
#endif
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace platform::kernel {
namespace {

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

FutexWaitResult FromErrno(int error) {
  switch (error) {
    case EAGAIN: return FutexWaitResult::ValueChanged;
    case ETIMEDOUT: return FutexWaitResult::TimedOut;
    case EINTR: return FutexWaitResult::Woken;  // the caller re-checks anyway
    default: return FutexWaitResult::Failed;
  }
}

}  // namespace

Deadline DeadlineAfter(uint32_t milliseconds) {
  if (milliseconds == 0xFFFFFFFFu) return std::nullopt;
  timespec deadline = Now();
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // One carry is enough, as both parts are below a second: 5.9 s plus 1300 ms gives 6 s and
  // 1200000000 ns, then 7.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// A deadline equal to the current time counts as passed; no deadline never passes.
bool HasPassed(const Deadline& deadline) { return deadline && !Before(Now(), *deadline); }

FutexWaitResult FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const Deadline& deadline) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
  const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected,
                          deadline ? &*deadline : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc == 0 ? FutexWaitResult::Woken : FromErrno(errno);
}

FutexWaitResult FutexWaitMany(std::atomic<uint32_t>* const* words, const uint32_t* expected, unsigned count,
                              const Deadline& deadline) {
  // Zeroed because the kernel rejects a nonzero reserved field. Count must not exceed
  // FUTEX_WAITV_MAX.
  futex_waitv waiters[FUTEX_WAITV_MAX] = {};
  for (unsigned i = 0; i < count; ++i) {
    waiters[i].val = expected[i];
    waiters[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
    waiters[i].flags = FUTEX2_SIZE_U32;
  }
  const long rc = syscall(SYS_futex_waitv, waiters, count, 0, deadline ? &*deadline : nullptr, CLOCK_MONOTONIC);
  // Success returns the index of a woken word, so any non-negative value counts; the index is
  // dropped.
  return rc >= 0 ? FutexWaitResult::Woken : FromErrno(errno);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

}  // namespace platform::kernel
