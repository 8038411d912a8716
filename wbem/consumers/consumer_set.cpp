/*
 * Gives each attached instance a Runner, which joins a consumer, its queue and its counters, and
 * returns a function that pushes batches into that queue. The queue's thread calls
 * Runner::deliver, which updates the state under the Runner's mutex and then writes the registry
 * record. Those returned functions own the Runner; the map only observes it through a weak_ptr.
 * When the last owner goes, the Runner drains its queue and writes its final record.
 */
#include "wbem/consumers/consumer_set.h"

#include "wbem/consumers/consumer_record.h"
#include "wbem/consumers/delivery_queue.h"
#include "wbem/object/names.h"

namespace wbem::consumers {

struct ConsumerSet::Runner {
  ObjectPtr instance;
  std::unique_ptr<StandardConsumer> consumer;
  mutable std::mutex mutex;
  ConsumerState state;  // mutex
  std::chrono::steady_clock::time_point recorded;  // queue thread only
  std::unique_ptr<DeliveryQueue> queue;

  // The queue delivers what it still holds before the record is written the last time.
  ~Runner() {
    queue.reset();
    // No lock is needed: the queue's thread has been joined and nobody else holds the Runner.
    WriteConsumerRecord(state);
  }

  void deliver(const ObjectPtr& event, const Diagnostics& log, const std::string& name) {
    Status done = consumer->deliver(*event);
    const auto now = std::chrono::system_clock::now();
    ConsumerState snapshot;
    {
      std::lock_guard lock(mutex);
      if (done.ok()) {
        ++state.delivered;
        state.lastDelivery = now;
      } else {
        ++state.failed;
        state.lastFailure = now;
        state.lastError = done.error().message;
      }
      // Copied under the lock so that the slow registry write happens outside it and does not hold
      // up states().
      snapshot = state;
    }
    if (!done.ok() && log) log("consumer " + name + " failed: " + done.error().message);
    // A failure is recorded at once; deliveries at most once a second, so the record costs
    // a busy consumer little.
    const auto tick = std::chrono::steady_clock::now();
    // With successes at 5.0, 5.4 and 6.1 s after a write at 3 s, the first and third are written,
    // and the third carries the second's count. The destructor writes whatever is left over.
    if (!done.ok() || tick - recorded >= std::chrono::seconds(1)) {
      recorded = tick;
      WriteConsumerRecord(snapshot);
    }
  }
};

ConsumerSet::ConsumerSet(Diagnostics log) : mLog(std::move(log)) {}
ConsumerSet::~ConsumerSet() = default;

Result<events::EventConsumer> ConsumerSet::attach(std::u16string_view ns, const ObjectPtr& instance) {
  const std::u16string key = FoldCase(ns) + u":" + FoldCase(instance->relpath());
  std::lock_guard lock(mMutex);
  std::shared_ptr<Runner> runner;
  if (auto it = mRunners.find(key); it != mRunners.end()) runner = it->second.lock();
  // A changed instance gets a new Runner under the same key. The old one lives on while earlier
  // bindings hold it, but flush() and states() no longer see it.
  if (!runner || !runner->instance->same_as(*instance)) {
    auto made = MakeStandardConsumer(*instance, mLog);
    if (!made.ok()) return made.error();
    runner = std::make_shared<Runner>();
    runner->instance = instance;
    runner->consumer = std::move(*made);
    runner->state.ns = std::u16string(ns);
    runner->state.relpath = instance->relpath();
    const std::string name = ToUtf8(instance->relpath());
    // A plain pointer, because a shared_ptr in the queue's callbacks would make the Runner own
    // itself and never be destroyed. It stays valid since ~Runner ends the queue first.
    Runner* r = runner.get();
    Diagnostics log = mLog;
    const size_t capacity = UnsignedProperty(*instance, u"MaximumQueueSize", kDefaultQueueSize);
    runner->queue = std::make_unique<DeliveryQueue>(
        capacity ? capacity : kDefaultQueueSize,
        [r, log, name](const ObjectPtr& event) { r->deliver(event, log, name); },
        [r, log, name](uint64_t dropped) {
          {
            // This callback runs on the thread that pushes, not on the queue's, so the state needs
            // the lock.
            std::lock_guard l(r->mutex);
            r->state.dropped = dropped;
          }
          if (log) log("consumer " + name + ": its queue is full; the oldest event was dropped (" +
                       std::to_string(dropped) + " so far)");
        },
        [r] { r->consumer->cancel(); });
    mRunners[key] = runner;
  }
  return events::EventConsumer([runner](std::vector<ObjectPtr>& batch) {
    for (auto& event : batch) runner->queue->push(event);
  });
}

void ConsumerSet::flush() {
  std::vector<std::shared_ptr<Runner>> live;
  {
    // The lock covers only the collecting; waiting under it would block attach() for as long as a
    // slow consumer takes.
    std::lock_guard lock(mMutex);
    for (auto& [key, weak] : mRunners)
      if (auto r = weak.lock()) live.push_back(std::move(r));
  }
  for (auto& r : live) r->queue->flush();
}

std::vector<ConsumerState> ConsumerSet::states() const {
  std::vector<ConsumerState> out;
  std::lock_guard lock(mMutex);
  for (const auto& [key, weak] : mRunners) {
    if (auto r = weak.lock()) {
      std::lock_guard l(r->mutex);
      out.push_back(r->state);
    }
  }
  return out;
}

}  // namespace wbem::consumers
