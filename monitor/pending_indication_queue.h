// The queue that carries threshold events from the consumer sinks (any WMI thread) to the
// event provider's worker thread, with the event that announces them and the lock that
// guards both.
//
// Locking rule: the queue, and every creation, closing and test of g_hSensorEventAvail,
// only while g_QueueMutex is held. Nothing that waits for WMI or writes a log entry runs
// under it.
#pragma once

#include <condition_variable>
#include <list>
#include <vector>

#include <windows.h>

#include "monitor/disk_threshold_event.h"
#include "monitor/queue_events.h"
#include "sync/mutex.h"

// The module's one CMutex, guarding the queue and g_hSensorEventAvail.
extern CMutex g_QueueMutex;

// The manual-reset event "Global\QXDiskTHardwareIndicationQueueGotEvent" while an event
// provider object exists, null otherwise. Producers append only while it is set.
extern HANDLE g_hSensorEventAvail;

// Holds g_QueueMutex for one scope.
class CQueueMutexHold {
 public:
  CQueueMutexHold() { g_QueueMutex.Lock(); }
  ~CQueueMutexHold() { g_QueueMutex.Unlock(); }
  CQueueMutexHold(const CQueueMutexHold&) = delete;
  CQueueMutexHold& operator=(const CQueueMutexHold&) = delete;
};

// Past this many queued records a producer waits for the worker to take some, so a producer
// that outruns the worker is slowed to its pace instead of growing the queue without end. A
// batch that finds room is appended whole: the queue holds at most this, less one, plus one
// batch.
constexpr size_t PENDING_QUEUE_LIMIT = 1024;

// First in, first out; one process-wide instance of the records (mRecords).
class PendingIndicationQueue {
 public:
  typedef std::list<DiskThresholdEvent> CRecordList;

  // Under one hold of g_QueueMutex: when g_hSensorEventAvail is set, appends the records in
  // their order and signals it once; otherwise drops them. Whether they were appended. The
  // records are copied before the mutex is taken, so when memory runs out nothing is
  // appended (false) and the queue is as it was. While PENDING_QUEUE_LIMIT records are
  // queued it first waits, with the mutex given back, until the worker has taken one or
  // g_hSensorEventAvail is closed.
  static bool AppendBatch(const std::vector<DiskThresholdEvent>& batch) noexcept;
  static bool AppendBatch(std::vector<DiskThresholdEvent>&& batch) noexcept;

  // Moves the front record into `record` and removes it; false, with `record` untouched,
  // when the queue is empty. Takes g_QueueMutex itself. A record taken counts as in delivery
  // until the taker reports it with RecordHandled.
  static bool TakeFront(DiskThresholdEvent& record) noexcept;

  // The record last taken has been handed to WMI or dropped; signals the drained event when
  // that was the last one. Takes g_QueueMutex itself.
  static void RecordHandled() noexcept;

  // Removes every record. The caller holds g_QueueMutex.
  static void Clear() noexcept;

  // Creates (or opens) the drained event QUEUE_DRAINED_EVENT_NAME and sets it to the queue's
  // state; CloseDrainedEvent closes it and wakes the producers waiting for room, which then
  // find g_hSensorEventAvail closed. Beside g_hSensorEventAvail; the caller holds
  // g_QueueMutex.
  static void OpenDrainedEvent() noexcept;
  static void CloseDrainedEvent() noexcept;

  // Whether g_hSensorEventAvail is set, tested under g_QueueMutex.
  static bool IsSensorEventSet() noexcept;

  // The number of queued records, under g_QueueMutex (diagnostics and tests).
  static size_t Size() noexcept;

  // The number of producers waiting for room, under g_QueueMutex (diagnostics and tests).
  static LONG WaitingProducers() noexcept;

 private:
  static bool AppendRecords(CRecordList& records) noexcept;

  // Signals or resets the drained event after a change. The caller holds g_QueueMutex.
  static void UpdateDrainedEvent() noexcept;

  // g_QueueMutex as a lock a condition variable can give back while it waits.
  struct CQueueLock {
    void lock() { g_QueueMutex.Lock(); }
    void unlock() { g_QueueMutex.Unlock(); }
  };

  static CRecordList mRecords;
  // Notified when a record is taken below the limit, the queue is cleared or the provider
  // has gone; producers waiting for room wait on it.
  static std::condition_variable_any mRoom;
  static LONG mWaitingProducers;
  // Records taken and not yet reported handled.
  static LONG mInDelivery;
  // The drained event while an event provider object exists, null otherwise.
  static HANDLE mDrainedEvent;
};
