// Records travel as list nodes: a batch is built outside the mutex and spliced in, and the
// front node is spliced out, so nothing allocates, frees or copies a string while
// g_QueueMutex is held and no append can stop half way.
#include "monitor/pending_indication_queue.h"

#include <new>

bool PendingIndicationQueue::AppendRecords(CRecordList& records) noexcept {
  if (records.empty()) return IsSensorEventSet();
  CQueueLock lock;
  std::unique_lock<CQueueLock> hold(lock);
  auto roomOrClosed = [] { return !g_hSensorEventAvail || mRecords.size() < PENDING_QUEUE_LIMIT; };
  if (!roomOrClosed()) {
    ++mWaitingProducers;
    mRoom.wait(hold, roomOrClosed);
    --mWaitingProducers;
  }
  if (!g_hSensorEventAvail) return false;  // `records` is freed by the caller, after the unlock
  mRecords.splice(mRecords.end(), records);
  UpdateDrainedEvent();
  SetEvent(g_hSensorEventAvail);  // its result changes nothing: the records are queued
  return true;
}

bool PendingIndicationQueue::AppendBatch(const std::vector<DiskThresholdEvent>& batch) noexcept {
  CRecordList records;
  try {
    records.assign(batch.begin(), batch.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return AppendRecords(records);
}

bool PendingIndicationQueue::AppendBatch(std::vector<DiskThresholdEvent>&& batch) noexcept {
  CRecordList records;
  try {
    for (DiskThresholdEvent& record : batch) records.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return AppendRecords(records);
}

bool PendingIndicationQueue::TakeFront(DiskThresholdEvent& record) noexcept {
  CRecordList taken;
  {
    CQueueMutexHold hold;
    if (mRecords.empty()) return false;
    taken.splice(taken.end(), mRecords, mRecords.begin());
    ++mInDelivery;
    if (mRecords.size() < PENDING_QUEUE_LIMIT) mRoom.notify_all();
  }
  record = std::move(taken.front());
  return true;
}

void PendingIndicationQueue::RecordHandled() noexcept {
  CQueueMutexHold hold;
  if (mInDelivery > 0) --mInDelivery;
  UpdateDrainedEvent();
}

void PendingIndicationQueue::Clear() noexcept {
  mRecords.clear();
  UpdateDrainedEvent();
  mRoom.notify_all();
}

void PendingIndicationQueue::OpenDrainedEvent() noexcept {
  if (!mDrainedEvent) mDrainedEvent = CreateEventW(nullptr, TRUE, FALSE, QUEUE_DRAINED_EVENT_NAME);
  UpdateDrainedEvent();  // an event that existed already has whatever state it was left in
}

void PendingIndicationQueue::CloseDrainedEvent() noexcept {
  if (mDrainedEvent) CloseHandle(mDrainedEvent);
  mDrainedEvent = nullptr;
  mRoom.notify_all();  // g_hSensorEventAvail is closed too: waiting producers drop their records
}

void PendingIndicationQueue::UpdateDrainedEvent() noexcept {
  if (!mDrainedEvent) return;
  if (mRecords.empty() && mInDelivery == 0) {
    SetEvent(mDrainedEvent);
  } else {
    ResetEvent(mDrainedEvent);
  }
}

bool PendingIndicationQueue::IsSensorEventSet() noexcept {
  CQueueMutexHold hold;
  return g_hSensorEventAvail != nullptr;
}

size_t PendingIndicationQueue::Size() noexcept {
  CQueueMutexHold hold;
  return mRecords.size();
}

LONG PendingIndicationQueue::WaitingProducers() noexcept {
  CQueueMutexHold hold;
  return mWaitingProducers;
}
