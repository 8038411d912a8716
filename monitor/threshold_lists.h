// The per-disk flag tables that carry the hysteresis between batches, and their lock.
//
// A flag is 1 while the crossing it stands for has been indicated and not re-armed since,
// 0 while it is armed. Keys are disk names compared as UTF-16 code units (case-sensitive).
// Looking a disk up inserts it armed. The tables are emptied only as a whole, by
// ResetThreshLists.
#pragma once

#include <map>
#include <mutex>

#include "wmi/wide_string.h"

typedef std::map<CWideString, BYTE> CThreshFlagList;

// Touch these only while holding g_ThreshListLock.
extern CThreshFlagList mCriticalThreshList;
extern CThreshFlagList mWarningThreshList;

// Serialises all work on the two tables: held for the flag changes of one whole batch and
// for a reset, never while waiting for WMI.
extern std::mutex g_ThreshListLock;

// The hysteresis of 2 percentage points for one reading of one disk. `used`, `warn` and
// `crit` in percent used, with warn != 0, crit != 0 and warn < crit; all arithmetic is
// unsigned 32-bit (the margins warn - 2, crit + 2 and crit - 2 wrap modulo 2^32). Updates
// the disk's two flags and returns the kind of event the reading raises
// (DISK_THRESHOLD_CRITICAL or DISK_THRESHOLD_WARNING), or 0 for none.
ULONG ApplyThresholdHysteresis(ULONG used, ULONG warn, ULONG crit, BYTE& warningFlag, BYTE& criticalFlag) noexcept;

// Empties both tables and enters every disk of `disks` armed in both, under one hold of
// g_ThreshListLock. If memory runs out the tables stay partly filled; disks left out are
// entered armed at their first evaluated event.
void ResetThreshLists(const CWideStringList& disks) noexcept;
