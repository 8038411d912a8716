/*
 * A bounded queue with one thread that delivers events in the order they were pushed. mPushed
 * counts accepted events and mFinished those delivered, failed or dropped; flush() and the
 * destructor wait by comparing the two. Callbacks run without the mutex, so a slow delivery does
 * not block push().
 */
#include "wbem/consumers/delivery_queue.h"

namespace wbem::consumers {

DeliveryQueue::DeliveryQueue(size_t capacity, DeliverFn deliver, DroppedFn dropped, std::function<void()> cancel,
                             std::chrono::milliseconds drainLimit)
    : mCapacity(capacity ? capacity : 1),
      mDeliver(std::move(deliver)),
      mDropped(std::move(dropped)),
      mCancel(std::move(cancel)),
      mDrainLimit(drainLimit) {
  mThread = std::thread([this] { run(); });
}

DeliveryQueue::~DeliveryQueue() {
  bool drained;
  {
    std::unique_lock lock(mMutex);
    mClosing = true;
    mDeadline = std::chrono::steady_clock::now() + mDrainLimit;
    mWake.notify_all();
    drained = mDone.wait_until(lock, mDeadline, [&] { return mFinished >= mPushed; });
  }
  // The time to drain is over: cancel is meant for the delivery still running, since join() waits
  // for it to return.
  if (!drained && mCancel) mCancel();
  mThread.join();
}

void DeliveryQueue::push(ObjectPtr event) {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mMutex);
    if (mClosing) return;
    ++mPushed;
    if (mItems.size() >= mCapacity) {
      mItems.pop_front();
      // A dropped event counts as finished, or flush() would wait for it forever. With capacity 2
      // and A, B waiting, pushing C drops A and leaves B, C.
      ++mFinished;
      dropped = ++mDropCount;
    }
    mItems.push_back(std::move(event));
  }
  mWake.notify_one();
  if (dropped) {
    mDone.notify_all();
    if (mDropped) mDropped(dropped);
  }
}

void DeliveryQueue::flush() {
  std::unique_lock lock(mMutex);
  // Fixed at entry, so events pushed later do not raise the count to wait for.
  const uint64_t target = mPushed;
  mDone.wait(lock, [&] { return mFinished >= target || (mClosing && mItems.empty()); });
}

uint64_t DeliveryQueue::dropped() const {
  std::lock_guard lock(mMutex);
  return mDropCount;
}

void DeliveryQueue::run() {
  std::unique_lock lock(mMutex);
  for (;;) {
    mWake.wait(lock, [&] { return mClosing || !mItems.empty(); });
    // An empty queue here means closing, as the wait ends for no other reason without an item.
    if (mItems.empty() || (mClosing && std::chrono::steady_clock::now() >= mDeadline)) break;
    ObjectPtr event = std::move(mItems.front());
    mItems.pop_front();
    lock.unlock();
    try {
      mDeliver(event);
    } catch (...) {
      // A consumer's failure is its own; the events after it are still delivered.
    }
    // Released before locking, so that destroying the event does not hold the mutex.
    event.reset();
    lock.lock();
    ++mFinished;
    mDone.notify_all();
  }
  // Events left at the deadline count as finished, which releases the threads waiting in flush().
  mFinished += mItems.size();
  mItems.clear();
  mDone.notify_all();
}

}  // namespace wbem::consumers
