// Event consumers that are slow or fail, through the event hub: a slow consumer holds the
// producer back instead of losing events, a consumer that throws from every batch still gets
// every event and stops no one else, and the delivery threads stay one per subscription, however
// many events, batches and subscription changes go through (counted in /proc/self/task).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "wbem/events/hub.h"
#include "wbem/tests/support/events_fixture.h"

namespace wbem::events {
namespace {

using testing::EventClasses;

constexpr const char16_t* kNs = u"root\\QXTest";

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread may still be listed until the kernel has reaped it; nothing signals that, so
// this waits (bounded) for the count to come down.
size_t ThreadCountOnceAtMost(size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t n = ThreadCount();
  while (n > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    n = ThreadCount();
  }
  return n;
}

// The count before a test's threads: a sanitizer's runtime starts a helper thread along with
// the process's first thread, so the count is taken while one thread of ours runs.
size_t Baseline() {
  std::promise<void> release;
  std::thread warmUp([f = release.get_future()]() mutable { f.wait(); });
  const size_t withWarmUp = ThreadCount();
  release.set_value();
  warmUp.join();
  return ThreadCountOnceAtMost(withWarmUp - 1);
}

// Every severity a consumer saw, in order, and the highest thread count seen in a batch.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint64_t> seen;
  size_t maxThreads = 0;

  void take(const std::vector<ObjectPtr>& batch) {
    const size_t threads = ThreadCount();
    std::lock_guard lock(mutex);
    for (const auto& e : batch) seen.push_back(*e->find_value(u"Severity")->as_unsigned());
    maxThreads = std::max(maxThreads, threads);
    changed.notify_all();
  }
  void waitFor(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen.size() >= count; });
  }
  std::vector<uint64_t> severities() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

std::vector<uint64_t> Sequence(size_t n) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(EventConsumerFaults, SlowConsumerHoldsTheProducerBackAndAFailingOneStopsNoOne) {
  constexpr size_t kEvents = 300;
  constexpr DeliveryLimits kLimits{8, 4, std::chrono::minutes(10)};
  EventClasses classes;
  const size_t baseline = Baseline();
  {
    EventHub hub(kLimits);
    std::promise<void> entered, open;
    std::shared_future<void> gate = open.get_future().share();
    Recorder slow, failing, fast;
    std::atomic<int> failures{0};
    hub.subscribe(kNs, classes.query(u"SELECT * FROM QX_Alert"), "slow", [&](std::vector<ObjectPtr>& batch) {
      const bool first = slow.severities().empty();
      slow.take(batch);
      if (first) {
        entered.set_value();
        gate.wait();
      }
    });
    hub.subscribe(kNs, classes.query(u"SELECT * FROM QX_Alert"), "failing", [&](std::vector<ObjectPtr>& batch) {
      failing.take(batch);
      ++failures;
      throw std::runtime_error("consumer failed");
    });
    hub.subscribe(kNs, classes.query(u"SELECT * FROM QX_Alert"), "fast",
                  [&](std::vector<ObjectPtr>& batch) { fast.take(batch); });
    EXPECT_EQ(ThreadCount(), baseline + 3) << "one delivery thread per subscription";

    std::atomic<size_t> published{0};
    std::vector<size_t> taken(kEvents);
    std::thread producer([&] {
      for (size_t i = 0; i < kEvents; ++i) {
        taken[i] = hub.publish(kNs, classes.alert(static_cast<uint16_t>(i), u"x"));
        ++published;
      }
    });
    entered.get_future().wait();
    // The slow consumer holds at most one batch and a full queue, so at least capacity + 1
    // events were published; the producer waits before the batch and queue's worth is passed.
    fast.waitFor(kLimits.capacity + 1);
    EXPECT_LE(published.load(), kLimits.capacity + kLimits.batch + 1) << "the producer did not wait for room";
    EXPECT_EQ(ThreadCount(), baseline + 4) << "a waiting producer adds no threads";

    open.set_value();
    producer.join();
    hub.flush();
    for (size_t i = 0; i < kEvents; ++i) EXPECT_EQ(taken[i], 3u) << "event " << i;
    EXPECT_EQ(slow.severities(), Sequence(kEvents)) << "the slow consumer lost or reordered events";
    EXPECT_EQ(failing.severities(), Sequence(kEvents)) << "the failing consumer stopped getting events";
    EXPECT_EQ(fast.severities(), Sequence(kEvents));
    EXPECT_GE(failures.load(), static_cast<int>(kEvents / kLimits.batch));
    for (Recorder* r : {&slow, &failing, &fast}) EXPECT_LE(r->maxThreads, baseline + 4);
  }
  EXPECT_EQ(ThreadCountOnceAtMost(baseline), baseline) << "delivery threads outlived the hub";
}

TEST(EventConsumerFaults, SubscriptionChurnUnderLoadLeavesNoThreadsBehind) {
  constexpr int kRounds = 40;
  constexpr size_t kProducers = 4, kEventsPerProducer = 250;
  constexpr size_t kSteady = 8;
  EventClasses classes;
  const size_t baseline = Baseline();
  EventHub hub(DeliveryLimits{16, 4, std::chrono::minutes(10)});
  std::vector<std::unique_ptr<Recorder>> steady;
  for (size_t i = 0; i < kSteady; ++i) {
    steady.push_back(std::make_unique<Recorder>());
    hub.subscribe(kNs, classes.query(u"SELECT * FROM QX_Alert"), "steady", [r = steady.back().get()](auto& batch) {
      r->take(batch);
    });
  }
  std::vector<std::thread> producers;
  for (size_t p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (size_t i = 0; i < kEventsPerProducer; ++i) hub.publish(kNs, classes.alert(1, u"x"));
    });
  // Short-lived subscriptions that fail every batch come and go while the producers run.
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t id = hub.subscribe(kNs, classes.query(u"SELECT * FROM QX_Alert"), "churn",
                                      [](auto&) { throw std::runtime_error("consumer failed"); });
    EXPECT_LE(ThreadCount(), baseline + kSteady + kProducers + 1);
    EXPECT_TRUE(hub.unsubscribe(id));
    // Its thread is gone before the next one starts (producers may have ended meanwhile).
    EXPECT_LE(ThreadCountOnceAtMost(baseline + kSteady + kProducers), baseline + kSteady + kProducers);
  }
  for (auto& t : producers) t.join();
  hub.flush();
  for (auto& r : steady) {
    EXPECT_EQ(r->severities().size(), kProducers * kEventsPerProducer);
    EXPECT_LE(r->maxThreads, baseline + kSteady + kProducers + 1);
  }
  EXPECT_EQ(ThreadCountOnceAtMost(baseline + kSteady), baseline + kSteady);
  hub.clear();
  EXPECT_EQ(ThreadCountOnceAtMost(baseline), baseline);
}

}  // namespace
}  // namespace wbem::events
