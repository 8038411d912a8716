// The hysteresis step alone, in a unit of its own: it touches no process-wide object, so the
// host links it to follow each disk's state without taking the module's tables with it.
#include "monitor/threshold_lists.h"

#include "monitor/disk_threshold_event.h"

ULONG ApplyThresholdHysteresis(ULONG used, ULONG warn, ULONG crit, BYTE& warningFlag, BYTE& criticalFlag) noexcept {
  if (used < warn) {
    if (used < warn - 2) warningFlag = 0;
    criticalFlag = 0;
    return 0;
  }
  if (used > crit) {
    // Deep in the critical range: falling back into the warning band warns again.
    if (used > crit + 2) warningFlag = 0;
    if (criticalFlag != 0) return 0;
    criticalFlag = 1;
    return DISK_THRESHOLD_CRITICAL;
  }
  if (used > warn) {
    if (used < crit - 2) criticalFlag = 0;
    if (warningFlag != 0) return 0;
    warningFlag = 1;
    return DISK_THRESHOLD_WARNING;
  }
  return 0;  // exactly at the warning threshold: no change
}
