// Only the subscription table is under the hub's lock: conditions are evaluated and events
// pushed outside it, so a publisher held up by a full queue, or a consumer that publishes or
// unsubscribes from inside its batch, blocks no other thread.
#include "wbem/events/hub.h"

#include "wbem/object/names.h"
#include "wbem/wql/evaluator.h"
#include "wbem/wql/object_row.h"

namespace wbem::events {

struct EventHub::Subscription {
  SubscriptionInfo info;
  std::unique_ptr<ConsumerQueue<ObjectPtr>> queue;
};

bool Matches(const SubscriptionInfo& subscription, std::u16string_view ns, const ObjectPtr& event,
             std::u16string_view polledClass) {
  if (!event || !EqualsNoCase(subscription.ns, ns)) return false;
  if (!EqualsNoCase(subscription.polled_class, polledClass)) return false;
  if (!event->cls().derives_from(subscription.query->event_class)) return false;
  if (!subscription.query->filter) return true;
  return wql::evaluate(*subscription.query->filter, wql::ObjectRow(event));
}

EventHub::EventHub(DeliveryLimits limits, ThreadHooks hooks) : mLimits(limits), mHooks(std::move(hooks)) {}

EventHub::~EventHub() { clear(); }

uint64_t EventHub::subscribe(std::u16string ns, QueryPtr query, std::string name, EventConsumer consumer,
                             std::u16string polledClass) {
  auto sub = std::make_shared<Subscription>();
  sub->queue = std::make_unique<ConsumerQueue<ObjectPtr>>(std::move(name), mLimits, std::move(consumer), mHooks);
  sub->info.ns = std::move(ns);
  sub->info.query = std::move(query);
  sub->info.polled_class = std::move(polledClass);
  std::lock_guard lock(mMutex);
  sub->info.id = mNextId++;
  mSubscriptions.emplace(sub->info.id, sub);
  return sub->info.id;
}

bool EventHub::unsubscribe(uint64_t id) {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(mMutex);
    auto it = mSubscriptions.find(id);
    if (it == mSubscriptions.end()) return false;
    sub = std::move(it->second);
    mSubscriptions.erase(it);
  }
  // Outside the hub's lock: the consumer may be in a batch that publishes or unsubscribes.
  sub->queue->stop();
  return true;
}

void EventHub::clear() {
  std::map<uint64_t, std::shared_ptr<Subscription>> all;
  {
    std::lock_guard lock(mMutex);
    all.swap(mSubscriptions);
  }
  for (auto& [id, sub] : all) sub->queue->stop();
}

std::vector<std::shared_ptr<EventHub::Subscription>> EventHub::matching(std::u16string_view ns,
                                                                         const ObjectPtr& event,
                                                                         std::u16string_view polledClass) const {
  std::vector<std::shared_ptr<Subscription>> all;
  {
    std::lock_guard lock(mMutex);
    all.reserve(mSubscriptions.size());
    for (const auto& [id, sub] : mSubscriptions) all.push_back(sub);
  }
  // Conditions are evaluated outside the lock, so publishers on several threads do not queue up.
  std::vector<std::shared_ptr<Subscription>> out;
  for (auto& sub : all)
    if (Matches(sub->info, ns, event, polledClass)) out.push_back(std::move(sub));
  return out;
}

size_t EventHub::publish(std::u16string_view ns, const ObjectPtr& event, std::u16string_view polledClass) {
  size_t taken = 0;
  // Pushed outside the hub's lock: a full queue makes this thread wait, and nobody else.
  for (const auto& sub : matching(ns, event, polledClass))
    if (sub->queue->push(event) == PushResult::Accepted) ++taken;
  return taken;
}

bool EventHub::wanted(std::u16string_view ns, const ClassDef& eventClass, std::u16string_view polledClass) const {
  std::lock_guard lock(mMutex);
  for (const auto& [id, sub] : mSubscriptions)
    if (EqualsNoCase(sub->info.ns, ns) && EqualsNoCase(sub->info.polled_class, polledClass) &&
        eventClass.derives_from(sub->info.query->event_class))
      return true;
  return false;
}

std::vector<SubscriptionInfo> EventHub::subscriptions() const {
  std::vector<SubscriptionInfo> out;
  std::lock_guard lock(mMutex);
  for (const auto& [id, sub] : mSubscriptions) out.push_back(sub->info);
  return out;
}

void EventHub::flush() { flush_until(std::chrono::steady_clock::time_point::max()); }

bool EventHub::flush_until(std::chrono::steady_clock::time_point deadline) {
  return flush_namespace_until({}, deadline);
}

bool EventHub::flush_namespace_until(std::u16string_view ns, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Subscription>> chosen;
  {
    std::lock_guard lock(mMutex);
    for (const auto& [id, sub] : mSubscriptions)
      if (ns.empty() || EqualsNoCase(sub->info.ns, ns)) chosen.push_back(sub);
  }
  for (const auto& sub : chosen)
    if (!sub->queue->flush_until(deadline)) return false;
  return true;
}

}  // namespace wbem::events
