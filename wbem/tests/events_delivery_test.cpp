// Consumer queues: order and batching, back-pressure instead of loss, a stalled consumer given
// up on and taken back, one slow consumer not holding up another, close and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "wbem/events/delivery.h"

namespace wbem::events {
namespace {

using namespace std::chrono_literals;

// A consumer that records what it got and can be held at a gate on its first batch.
struct Recorder {
  // Guards what the delivery thread writes while the test thread reads it through got().
  std::mutex mutex;
  std::vector<int> items;
  std::vector<size_t> batches;
  // Set once at most, since first turns false with the first batch; a second set_value would
  // throw.
  std::promise<void> entered;
  // A default-constructed future is not valid, which means no gate. A test that wants one sets it
  // before the first push.
  std::shared_future<void> gate;
  bool first = true;

  // The mutex is released before waiting at the gate, so got() stays usable while a batch is held.
  // A held batch is recorded only after the gate opens.
  void operator()(std::vector<int>& batch) {
    bool hold = false;
    {
      std::lock_guard lock(mutex);
      if (first && gate.valid()) {
        hold = true;
        entered.set_value();
      }
      first = false;
    }
    if (hold) gate.wait();
    std::lock_guard lock(mutex);
    batches.push_back(batch.size());
    items.insert(items.end(), batch.begin(), batch.end());
  }
  std::vector<int> got() {
    std::lock_guard lock(mutex);
    return items;
  }
};

// The queue keeps a reference to the recorder, which holds a mutex and cannot be copied. The
// recorder must therefore outlive the queue, so the tests declare it first.
std::unique_ptr<ConsumerQueue<int>> make_queue(Recorder& r, DeliveryLimits limits) {
  return std::make_unique<ConsumerQueue<int>>("test", limits, [&r](std::vector<int>& b) { r(b); });
}

// Both ends are included: iota(1, 3) is {1, 2, 3}.
std::vector<int> iota(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(ConsumerQueue, DeliversInOrderInBoundedBatches) {
  Recorder r;
  // Capacity exceeds the 5000 pushes, so no push has to wait for room; only the batch limit of 7
  // is under test.
  auto q = make_queue(r, {.capacity = 100000, .batch = 7});
  for (int i = 1; i <= 5000; ++i) ASSERT_EQ(q->push(i), PushResult::Accepted);
  q->flush();
  EXPECT_EQ(r.got(), iota(1, 5000));
  // Read without the lock, which is fine once flush has returned and nothing more is pushed.
  for (size_t n : r.batches) EXPECT_LE(n, 7u);
}

TEST(ConsumerQueue, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  Recorder r;
  // A small queue, so the producers are pushed back many times.
  auto q = make_queue(r, {.capacity = 8, .batch = 3});
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      // The value carries its producer: item 57 of producer 2 is 20057, which gives 2 when divided
      // by 10000 and 57 as the remainder. With 2000 items each, the ranges cannot overlap.
      for (int i = 0; i < 2000; ++i) ASSERT_EQ(q->push(t * 10000 + i), PushResult::Accepted);
    });
  for (auto& p : producers) p.join();
  q->flush();
  auto items = r.got();
  ASSERT_EQ(items.size(), 8000u);
  // Starting at -1 lets item 0 pass the strict comparison. Strictly rising values below 2000 from
  // 4 producers can only add up to 8000 if none is missing or repeated.
  std::vector<int> last(4, -1);
  for (int v : items) {
    EXPECT_GT(v % 10000, last[v / 10000]);
    last[v / 10000] = v % 10000;
  }
  EXPECT_EQ(q->dropped(), 0u);
}

TEST(ConsumerQueue, AFullQueueMakesTheProducerWaitForASlowConsumer) {
  std::promise<void> open;
  Recorder r;
  r.gate = open.get_future().share();
  auto q = make_queue(r, {.capacity = 2, .batch = 1});
  ASSERT_EQ(q->push(1), PushResult::Accepted);
  r.entered.get_future().wait();  // 1 is being delivered; the queue is empty
  std::atomic<int> pushed{0};
  // With the gate shut, 2 and 3 fill the queue and 4 has to wait for room. How far the thread gets
  // before the gate opens is left to timing, so only the end result is checked.
  std::thread producer([&] {
    for (int i = 2; i <= 10; ++i) {
      EXPECT_EQ(q->push(i), PushResult::Accepted);
      ++pushed;
    }
  });
  open.set_value();
  producer.join();
  q->flush();
  EXPECT_EQ(pushed.load(), 9);
  EXPECT_EQ(r.got(), iota(1, 10));
  EXPECT_EQ(q->dropped(), 0u);
}

TEST(ConsumerQueue, AConsumerStalledPastTheLimitLosesEventsUntilItCatchesUp) {
  std::promise<void> open;
  Recorder r;
  r.gate = open.get_future().share();
  // With a limit of 0 ms a push to a full queue gives up at once, so the drops below do not depend
  // on timing.
  auto q = make_queue(r, {.capacity = 2, .batch = 1, .stall_limit = 0ms});
  ASSERT_EQ(q->push(1), PushResult::Accepted);
  r.entered.get_future().wait();
  // Event 1 is in the consumer's hands and takes no room, so 2 and 3 fill both places.
  EXPECT_EQ(q->push(2), PushResult::Accepted);
  EXPECT_EQ(q->push(3), PushResult::Accepted);
  EXPECT_EQ(q->push(4), PushResult::Dropped);  // full, no room within the limit
  EXPECT_EQ(q->push(5), PushResult::Dropped);  // given up on: no waiting again
  open.set_value();
  q->flush();
  EXPECT_EQ(r.got(), iota(1, 3));
  EXPECT_EQ(q->dropped(), 2u);
  EXPECT_EQ(q->push(6), PushResult::Accepted);  // drained: taken back
  q->flush();
  EXPECT_EQ(r.got().back(), 6);
}

TEST(ConsumerQueue, ASlowConsumerDoesNotHoldUpAnother) {
  std::promise<void> open;
  Recorder slow, fast;
  slow.gate = open.get_future().share();
  auto qs = make_queue(slow, {.capacity = 4, .batch = 1});
  auto qf = make_queue(fast, {.capacity = 4, .batch = 1});
  ASSERT_EQ(qs->push(1), PushResult::Accepted);
  slow.entered.get_future().wait();
  // 100 events through a queue of 4 can only pass if the fast consumer keeps draining while the
  // slow one stands at its gate.
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(qf->push(i), PushResult::Accepted);
  qf->flush();
  EXPECT_EQ(fast.got(), iota(1, 100));
  open.set_value();
  qs->flush();
  EXPECT_EQ(slow.got(), iota(1, 1));
}

TEST(ConsumerQueue, ABoundedFlushGivesUpOnAHeldConsumerAndSucceedsOnceItGoesOn) {
  std::promise<void> open;
  Recorder r;
  r.gate = open.get_future().share();
  auto q = make_queue(r, {.capacity = 10, .batch = 1});
  ASSERT_EQ(q->push(1), PushResult::Accepted);
  r.entered.get_future().wait();
  // The queue itself is empty here; the flush fails because the batch being delivered counts as
  // unfinished.
  EXPECT_FALSE(q->flush_until(std::chrono::steady_clock::now() + 20ms));
  open.set_value();
  // The hour is only an upper bound, as the flush returns once the batch is done.
  EXPECT_TRUE(q->flush_until(std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(r.got(), iota(1, 1));
}

TEST(ConsumerQueue, CloseRefusesNewEventsAndDiscardsWaitingOnes) {
  std::promise<void> open;
  Recorder r;
  r.gate = open.get_future().share();
  auto q = make_queue(r, {.capacity = 10, .batch = 1});
  ASSERT_EQ(q->push(1), PushResult::Accepted);
  r.entered.get_future().wait();
  ASSERT_EQ(q->push(2), PushResult::Accepted);
  // The gate is still shut, so neither close nor the flush below may wait for the batch in flight,
  // or the test would hang.
  q->close();
  EXPECT_EQ(q->push(3), PushResult::Closed);
  q->flush();  // returns although 2 was never delivered
  // Has to come before the reset, which joins the delivery thread waiting at this gate.
  open.set_value();
  q.reset();  // joins after the batch in flight
  EXPECT_EQ(r.got(), iota(1, 1));
}

TEST(ConsumerQueue, CloseReleasesAProducerWaitingForRoom) {
  std::promise<void> open;
  Recorder r;
  r.gate = open.get_future().share();
  auto q = make_queue(r, {.capacity = 1, .batch = 1});
  ASSERT_EQ(q->push(1), PushResult::Accepted);
  r.entered.get_future().wait();
  ASSERT_EQ(q->push(2), PushResult::Accepted);
  // Event 2 holds the only place, so this push either waits for room or starts after the close.
  // Both ways end in Closed.
  auto waiting = std::async(std::launch::async, [&] { return q->push(3); });
  q->close();
  EXPECT_EQ(waiting.get(), PushResult::Closed);
  // Without this the queue's destructor would wait forever for the thread at the gate.
  open.set_value();
}

TEST(ConsumerQueue, AThrowingConsumerLosesOnlyItsOwnBatch) {
  std::vector<int> got;
  // Looking at b[0] is enough because the batch limit is 1, which also confines the loss to event
  // 2 itself.
  ConsumerQueue<int> q("thrower", {.capacity = 10, .batch = 1}, [&](std::vector<int>& b) {
    if (b[0] == 2) throw std::runtime_error("consumer failed");
    got.push_back(b[0]);
  });
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(q.push(i), PushResult::Accepted);
  q.flush();
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

TEST(ConsumerQueue, HooksRunOnTheDeliveryThread) {
  std::thread::id entered, delivered, left;
  std::promise<void> gone;
  {
    // The inner scope destroys the queue, which joins its thread, so the leave hook has run before
    // left is read.
    ConsumerQueue<int> q(
        "hooks", {}, [&](std::vector<int>&) { delivered = std::this_thread::get_id(); },
        {.enter = [&] { entered = std::this_thread::get_id(); },
         .leave = [&] { left = std::this_thread::get_id(); }});
    ASSERT_EQ(q.push(1), PushResult::Accepted);
    q.flush();
  }
  EXPECT_EQ(entered, delivered);
  EXPECT_EQ(left, delivered);
  EXPECT_NE(delivered, std::this_thread::get_id());
}

TEST(ConsumerQueue, AConsumerMayDestroyItsOwnQueue) {
  std::unique_ptr<ConsumerQueue<int>> q;
  std::promise<void> destroyed;
  std::mutex m;
  q = std::make_unique<ConsumerQueue<int>>("self", DeliveryLimits{}, [&](std::vector<int>&) {
    std::unique_ptr<ConsumerQueue<int>> mine;
    {
      std::lock_guard lock(m);
      // Moving the pointer out under the lock leaves q empty for the final check, while the
      // destruction itself happens with the lock released.
      mine = std::move(q);
    }
    mine.reset();  // the consumer cancels itself from its own delivery thread
    destroyed.set_value();
  });
  {
    // Held across the push so that the consumer cannot move q away and destroy the queue while
    // push is still running in it.
    std::lock_guard lock(m);
    ASSERT_EQ(q->push(1), PushResult::Accepted);
  }
  destroyed.get_future().wait();
  std::lock_guard lock(m);
  EXPECT_EQ(q, nullptr);
}

}  // namespace
}  // namespace wbem::events
