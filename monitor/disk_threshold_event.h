// One threshold crossing of one logical disk: what the evaluation finds and the queue carries.
#pragma once

#include "wmi/wide_string.h"

// Kinds of crossing.
constexpr ULONG DISK_THRESHOLD_CRITICAL = 1;
constexpr ULONG DISK_THRESHOLD_WARNING = 2;

// A value: copies are independent of each other (the name is copied deeply).
struct DiskThresholdEvent {
  CWideString mDiskName;  // the disk's Name as the evaluation read it
  ULONG mKind = 0;        // DISK_THRESHOLD_CRITICAL or DISK_THRESHOLD_WARNING
  ULONG mThreshold = 0;   // the threshold crossed, percent used
  ULONG mObserved = 0;    // the observed percent used (100 - PercentFreeSpace, modulo 2^32)

  friend bool operator==(const DiskThresholdEvent&, const DiskThresholdEvent&) = default;
};
