// CEventConsumerSink: the sink WMI hands the disk events of a DiskThreshEventConsumer to.
// Each batch is evaluated against the disks' thresholds and the threshold events found are
// queued for the event provider. The sink has no state of its own: every sink works on the
// process-wide flag tables and the PendingIndicationQueue.
#pragma once

#include <vector>

#include <inprocserver.h>

#include "monitor/disk_threshold_event.h"
#include "wmi/wmi_platform.h"

// IUnknown resolves to its one interface.
class CEventConsumerSink final : public ComObject<IWbemUnboundObjectSink> {
 public:
  // A new sink with a reference count of 0 (the caller's QueryInterface makes it 1) and a
  // module lock of its own; null when memory runs out.
  static CEventConsumerSink* Create() noexcept;

  CEventConsumerSink() noexcept = default;

  // Writes the progress entries, evaluates the batch while an event provider exists and
  // queues what the evaluation found. Always WBEM_S_NO_ERROR: WMI never sees a failure
  // from the sink. `pLogicalConsumer` is not consulted.
  STDMETHODIMP IndicateToConsumer(IWbemClassObject* pLogicalConsumer, LONG lNumObjects,
                                  IWbemClassObject** apObjects) override;

  // Evaluates the event objects of one batch (`lNumObjects` pointers at `apObjects`, only
  // read) against each disk's thresholds in QXVelDiskThresh and the flag tables, and
  // returns the threshold events found, in the order found. Only
  // __InstanceModificationEvent objects whose TargetInstance is a
  // Win32_PerfFormattedData_PerfDisk_LogicalDisk count; every other object, a disk without
  // exactly one threshold instance and an invalid threshold pair are passed over silently.
  // A count of 0 or less gives an empty batch. Never throws; if memory runs out the objects
  // not yet evaluated are passed over and the flags agree with the events returned.
  static std::vector<DiskThresholdEvent> EvaluateBatch(LONG lNumObjects, IWbemClassObject** apObjects) noexcept;

 private:
  ~CEventConsumerSink() override = default;

  // First member: given back last, after everything else of the object is gone.
  CModuleLock mModuleLock;
};
