// The queue that carries threshold events from the consumer sinks (any WMI thread) to the
// event provider's worker thread, with the event that announces them and the lock that
// guards both.
//
// Locking rule: the queue, and every creation, closing and test of g_hSensorEventAvail,
// only while g_QueueMutex is held. Nothing that waits for WMI or writes a log entry runs
// under it.
#pragma once

#include <list>
#include <vector>

#include <windows.h>

#include "monitor/disk_threshold_event.h"
#include "sync/mutex.h"

// The module's one CMutex, guarding the queue and g_hSensorEventAvail.
extern CMutex g_QueueMutex;

// The manual-reset event "Global\QXDiskTHardwareIndicationQueueGotEvent" while an event
// provider object exists, null otherwise. Producers append only while it is set.
extern HANDLE g_hSensorEventAvail;

constexpr const WCHAR* SENSOR_EVENT_NAME = TEXT("Global\\QXDiskTHardwareIndicationQueueGotEvent");

// Holds g_QueueMutex for one scope.
class CQueueMutexHold {
 public:
  CQueueMutexHold() { g_QueueMutex.Lock(); }
  ~CQueueMutexHold() { g_QueueMutex.Unlock(); }
  CQueueMutexHold(const CQueueMutexHold&) = delete;
  CQueueMutexHold& operator=(const CQueueMutexHold&) = delete;
};

// First in, first out; one process-wide instance of the records (mRecords).
class PendingIndicationQueue {
 public:
  typedef std::list<DiskThresholdEvent> CRecordList;

  // Under one hold of g_QueueMutex: when g_hSensorEventAvail is set, appends the records in
  // their order and signals it once; otherwise drops them. Whether they were appended. The
  // records are copied before the mutex is taken, so when memory runs out nothing is
  // appended (false) and the queue is as it was.
  static bool AppendBatch(const std::vector<DiskThresholdEvent>& batch) noexcept;
  static bool AppendBatch(std::vector<DiskThresholdEvent>&& batch) noexcept;

  // Moves the front record into `record` and removes it; false, with `record` untouched,
  // when the queue is empty. Takes g_QueueMutex itself.
  static bool TakeFront(DiskThresholdEvent& record) noexcept;

  // Removes every record. The caller holds g_QueueMutex.
  static void Clear() noexcept;

  // Whether g_hSensorEventAvail is set, tested under g_QueueMutex.
  static bool IsSensorEventSet() noexcept;

  // The number of queued records, under g_QueueMutex (diagnostics and tests).
  static size_t Size() noexcept;

 private:
  static bool AppendRecords(CRecordList& records) noexcept;

  static CRecordList mRecords;
};
