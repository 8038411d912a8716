// The hysteresis cases as one table: a threshold pair and a series of readings (percent
// used), each with the event it must raise. Shared by the tests of the bare hysteresis step
// and of whole batches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "monitor/disk_threshold_event.h"

namespace monitortest {

struct Reading {
  ULONG used;
  ULONG expectedKind;  // 0: no event; otherwise the event has this kind
};

struct HysteresisCase {
  const char* name;
  ULONG warn;
  ULONG crit;
  std::vector<Reading> readings;
};

constexpr ULONG W = DISK_THRESHOLD_WARNING;
constexpr ULONG C = DISK_THRESHOLD_CRITICAL;
constexpr ULONG NONE = 0;
// What 100 - PercentFreeSpace gives when the free space reads over 100.
constexpr ULONG WRAPPED_101 = 100u - 101u;

inline std::vector<HysteresisCase> HysteresisCases() {
  return {
      // Up into warning, critical, back down through the band and below, up again.
      {"RiseAndFall", 80, 90,
       {{50, NONE}, {85, W}, {86, NONE}, {91, C}, {93, NONE}, {89, W}, {87, NONE}, {80, NONE}, {79, NONE},
        {77, NONE}, {81, W}}},
      // A reading at crit is the warning band, never critical.
      {"AtCriticalIsWarningBand", 80, 90, {{90, W}, {90, NONE}, {91, C}, {90, NONE}}},
      // At warn nothing changes, in either direction.
      {"AtWarningChangesNothing", 80, 90, {{85, W}, {80, NONE}, {85, NONE}, {77, NONE}, {80, NONE}, {81, W}}},
      // Straight from below warn to above crit: only the critical event; the warning flag is
      // left alone unless the reading is more than 2 above crit.
      {"JumpOverTheBand", 80, 90, {{50, NONE}, {91, C}, {85, W}, {50, NONE}, {95, C}, {85, W}}},
      {"CriticalWithinMarginKeepsWarningFlag", 80, 90, {{85, W}, {91, C}, {89, NONE}, {93, NONE}, {89, W}}},
      // Re-arming the critical flag from the band needs used < crit - 2.
      {"CriticalRearmsBelowCritMinusTwo", 80, 90, {{91, C}, {88, W}, {91, NONE}, {87, NONE}, {91, C}}},
      // Free space over 100 wraps used near 2^32: above any critical threshold.
      {"FreeSpaceOver100", 80, 90, {{WRAPPED_101, C}, {WRAPPED_101, NONE}, {50, NONE}, {WRAPPED_101, C}}},
      // warn = 1: warn - 2 wraps to 4294967295, so 0 used re-arms the warning flag.
      {"WarnOneRearmsAtZero", 1, 5, {{3, W}, {0, NONE}, {3, W}}},
      // warn = 2: warn - 2 is 0, nothing below warn re-arms it; only used > crit + 2 does.
      {"WarnTwoNeverRearmsBelow", 2, 5, {{3, W}, {0, NONE}, {1, NONE}, {3, NONE}, {8, C}, {3, W}, {6, NONE}}},
      // crit = 2: crit - 2 is 0, no reading in the band re-arms the critical flag.
      {"CritTwoNeverRearmsInTheBand", 1, 2, {{2, W}, {3, C}, {2, NONE}, {3, NONE}, {0, NONE}, {3, C}}},
      // crit + 2 wraps to 0: any reading above crit clears the warning flag.
      {"CritNearTheTop", 10, 4294967294u, {{50, W}, {4294967295u, C}, {50, W}}},
  };
}

inline std::string CaseName(const HysteresisCase& c) { return c.name; }

}  // namespace monitortest
