// The sink WMI hands the disk events of a DiskThreshEventConsumer to.
#pragma once

#include <vector>

#include "monitor/disk_threshold_event.h"
#include "wmi/wmi_platform.h"

class CEventConsumerSink {
 public:
  // Evaluates the event objects of one batch (`lNumObjects` pointers at `apObjects`, only
  // read) against each disk's thresholds in QXVelDiskThresh and the flag tables, and
  // returns the threshold events found, in the order found. Only
  // __InstanceModificationEvent objects whose TargetInstance is a
  // Win32_PerfFormattedData_PerfDisk_LogicalDisk count; every other object, a disk without
  // exactly one threshold instance and an invalid threshold pair are passed over silently.
  // A count of 0 or less gives an empty batch. Never throws; if memory runs out the objects
  // not yet evaluated are passed over and the flags agree with the events returned.
  static std::vector<DiskThresholdEvent> EvaluateBatch(LONG lNumObjects, IWbemClassObject** apObjects) noexcept;
};
