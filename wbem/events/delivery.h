// Event delivery: every consumer (a temporary subscriber's sink or enumerator, a permanent
// consumer's sink) has its own bounded first-in first-out queue and its own delivery thread,
// which hands the queued events over in batches. A provider's thread only enqueues, so it never
// calls a consumer; one thread per queue keeps each consumer's events in order and lets a slow
// consumer hold up nobody but itself.
//
// A full queue pushes back: the producer waits until the consumer has taken a batch, so a slow
// consumer loses nothing. Only a consumer that takes nothing for the whole stall limit is given
// up on: its events are then dropped (counted and reported once) until its queue has drained,
// so one dead consumer cannot stall every provider for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wbem::events {

struct DeliveryLimits {
  size_t capacity = 4096;  // events waiting in one consumer's queue
  size_t batch = 64;       // events handed over in one call
  std::chrono::milliseconds stall_limit{30000};  // how long a producer waits for room
};

enum class PushResult {
  Accepted,
  Closed,   // the consumer is gone; the event is not for anyone any more
  Dropped,  // the consumer is stalled (see above); the event is lost and counted
};

// Runs on the delivery thread first and last (e.g. entering the COM apartment).
struct ThreadHooks {
  std::function<void()> enter;
  std::function<void()> leave;
};

// "wbem: consumer <name> has taken no events for <ms> ms; its events are dropped until it catches up"
void ReportStalledConsumer(const std::string& name, std::chrono::milliseconds limit);

template <class T>
class ConsumerQueue {
 public:
  using DeliverFn = std::function<void(std::vector<T>& batch)>;

  ConsumerQueue(std::string name, DeliveryLimits limits, DeliverFn deliver, ThreadHooks hooks = {})
      : mState(std::make_shared<State>()) {
    mState->name = std::move(name);
    mState->limits = limits;
    if (mState->limits.capacity == 0) mState->limits.capacity = 1;
    if (mState->limits.batch == 0) mState->limits.batch = 1;
    mState->deliver = std::move(deliver);
    mThread = std::thread([state = mState, hooks = std::move(hooks)] { Run(*state, hooks); });
  }

  // Closes the queue and joins its thread (after the batch being delivered, if any). From the
  // delivery thread itself (a consumer cancelling its own subscription) the thread is left to
  // end on its own: it owns its state.
  ~ConsumerQueue() { stop(); }

  // close(), then waits for the delivery thread to end: after it returns no batch is being
  // delivered and none will be (unless called from the delivery thread itself).
  void stop() {
    close();
    std::lock_guard lock(mStopMutex);
    if (!mThread.joinable()) return;
    if (mThread.get_id() == std::this_thread::get_id())
      mThread.detach();
    else
      mThread.join();
  }
  ConsumerQueue(const ConsumerQueue&) = delete;
  ConsumerQueue& operator=(const ConsumerQueue&) = delete;

  // Enqueues one event; waits for room while the queue is full (see above).
  PushResult push(T item) {
    State& s = *mState;
    std::unique_lock lock(s.mutex);
    if (s.closed) return PushResult::Closed;
    if (s.stalled) return drop(s);
    if (s.items.size() >= s.limits.capacity) {
      bool room = s.room.wait_for(lock, s.limits.stall_limit,
                                  [&] { return s.closed || s.items.size() < s.limits.capacity; });
      if (s.closed) return PushResult::Closed;
      if (!room) {
        s.stalled = true;
        lock.unlock();
        ReportStalledConsumer(s.name, s.limits.stall_limit);
        lock.lock();
        return drop(s);
      }
    }
    s.items.push_back(std::move(item));
    ++s.accepted;
    s.wake.notify_one();
    return PushResult::Accepted;
  }

  // Returns once every event accepted before the call has been delivered (or the queue closed).
  void flush() { flush_until(std::chrono::steady_clock::time_point::max()); }
  // The same, giving up at `deadline`: whether everything accepted before the call was delivered.
  bool flush_until(std::chrono::steady_clock::time_point deadline) {
    State& s = *mState;
    std::unique_lock lock(s.mutex);
    uint64_t target = s.accepted;
    auto delivered = [&] { return s.closed || s.delivered >= target; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      s.done.wait(lock, delivered);
      return true;
    }
    return s.done.wait_until(lock, deadline, delivered);
  }

  // No more events are accepted; those still waiting are discarded.
  void close() {
    State& s = *mState;
    std::lock_guard lock(s.mutex);
    s.closed = true;
    s.items.clear();
    s.wake.notify_all();
    s.room.notify_all();
    s.done.notify_all();
  }

  size_t dropped() const {
    std::lock_guard lock(mState->mutex);
    return mState->dropped;
  }
  const std::string& name() const { return mState->name; }

 private:
  struct State {
    std::string name;
    DeliveryLimits limits;
    DeliverFn deliver;
    std::mutex mutex;
    std::condition_variable wake;  // items arrived or closed
    std::condition_variable room;  // the queue has room again
    std::condition_variable done;  // a batch was delivered
    std::deque<T> items;
    uint64_t accepted = 0;
    uint64_t delivered = 0;
    size_t dropped = 0;
    bool stalled = false;
    bool closed = false;
  };

  static PushResult drop(State& s) {
    ++s.dropped;
    return PushResult::Dropped;
  }

  static void Run(State& s, const ThreadHooks& hooks) {
    if (hooks.enter) hooks.enter();
    std::unique_lock lock(s.mutex);
    while (true) {
      s.wake.wait(lock, [&] { return s.closed || !s.items.empty(); });
      if (s.closed) break;
      std::vector<T> batch;
      while (!s.items.empty() && batch.size() < s.limits.batch) {
        batch.push_back(std::move(s.items.front()));
        s.items.pop_front();
      }
      if (s.items.empty()) s.stalled = false;  // caught up: take its events again
      s.room.notify_all();
      const size_t n = batch.size();
      lock.unlock();
      try {
        s.deliver(batch);
      } catch (...) {
        // A consumer's failure is its own; the thread and the events after it go on.
      }
      batch.clear();  // release the events outside the lock
      lock.lock();
      s.delivered += n;
      s.done.notify_all();
    }
    lock.unlock();
    if (hooks.leave) hooks.leave();
  }

  std::shared_ptr<State> mState;
  std::mutex mStopMutex;  // stop() from two threads joins once
  std::thread mThread;
};

}  // namespace wbem::events
