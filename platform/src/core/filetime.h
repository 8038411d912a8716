// FILETIME ticks (100-ns intervals since 1601-01-01 UTC) from the Unix clock, for the
// platform's own use.
#pragma once

#include <time.h>

#include <cstdint>

#include "winnt.h"

namespace platform {

inline constexpr int64_t kTicksPerSecond = 10000000;
inline constexpr int64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 00:00 UTC

inline int64_t TicksFromUnix(const timespec& t) {
  return kUnixEpochTicks + int64_t(t.tv_sec) * kTicksPerSecond + t.tv_nsec / 100;
}

inline FILETIME FileTimeFromTicks(int64_t ticks) {
  return FILETIME{static_cast<DWORD>(uint64_t(ticks) & 0xFFFFFFFFu), static_cast<DWORD>(uint64_t(ticks) >> 32)};
}

}  // namespace platform
