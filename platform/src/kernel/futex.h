// Futex waits and wakes on 32-bit words, process-private or in shared mappings alike
// (always the shared form, which the kernel's robust-mutex cleanup uses too). Several words
// are waited on at once with futex_waitv (Linux 5.16 and later).
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <optional>

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

// A point on CLOCK_MONOTONIC, or none for "no time-out".
using Deadline = std::optional<timespec>;

// The deadline `milliseconds` from now; INFINITE (0xFFFFFFFF) gives none.
Deadline DeadlineAfter(uint32_t milliseconds);
bool HasPassed(const Deadline& deadline);

enum class FutexWaitResult { Woken, ValueChanged, TimedOut, Failed };

// Sleeps while *word == expected (every word equals its expected value, for the many), until
// woken or the deadline passes.
FutexWaitResult FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const Deadline& deadline);
FutexWaitResult FutexWaitMany(std::atomic<uint32_t>* const* words, const uint32_t* expected, unsigned count,
                              const Deadline& deadline);

void FutexWake(std::atomic<uint32_t>* word, int count);
inline void FutexWakeAll(std::atomic<uint32_t>* word) { FutexWake(word, INT32_MAX); }

}  // namespace platform::kernel
#pragma GCC visibility pop
