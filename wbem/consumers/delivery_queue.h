// One standard consumer's queue: events wait here in the order they were raised and the
// consumer's own thread takes them one at a time, so a consumer that is slow or hangs holds
// up only itself. The queue is bounded: when it is full the oldest event is dropped (a late
// alert is worth less than the newest) and the drop is reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "wbem/object/object.h"

namespace wbem::consumers {

class DeliveryQueue {
 public:
  using DeliverFn = std::function<void(const ObjectPtr& event)>;
  // Called (outside the queue's lock) each time an event is dropped, with the count so far.
  using DroppedFn = std::function<void(uint64_t dropped)>;

  DeliveryQueue(size_t capacity, DeliverFn deliver, DroppedFn dropped, std::function<void()> cancel = {},
                std::chrono::milliseconds drainLimit = std::chrono::seconds(10));
  // Delivers what is still queued for at most the drain limit; a delivery still under way
  // then is cut short with `cancel` (given to the constructor); then the thread is joined.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  void push(ObjectPtr event);
  // Returns once every event pushed before the call was delivered or dropped.
  void flush();
  uint64_t dropped() const;

 private:
  void run();

  const size_t mCapacity;
  DeliverFn mDeliver;
  DroppedFn mDropped;
  std::function<void()> mCancel;
  const std::chrono::milliseconds mDrainLimit;
  mutable std::mutex mMutex;
  std::condition_variable mWake;  // an event arrived or the queue closes
  std::condition_variable mDone;  // an event was delivered or dropped
  std::deque<ObjectPtr> mItems;
  uint64_t mPushed = 0;
  uint64_t mFinished = 0;  // delivered or dropped
  uint64_t mDropCount = 0;
  bool mClosing = false;
  std::chrono::steady_clock::time_point mDeadline;
  std::thread mThread;
};

}  // namespace wbem::consumers
