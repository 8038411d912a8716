/*
 * Turns a notification query into a live subscription and takes it apart again. Opening analyses
 * the query against the registry's classes, tells the event providers, adds a poll if one is
 * needed and then hands the consumer to the hub. The table entry is written last, so closing can
 * find an id only once its parts exist. Closing takes the entry out under the lock and undoes the
 * parts outside it.
 */
#include "wbem/providers/subscriptions.h"

#include "wbem/object/names.h"
#include "wbem/wql/object_row.h"

namespace wbem::providers {

Subscriptions::Subscriptions(ProviderRegistry& registry, EventProviders& eventProviders, events::EventHub& hub,
                             events::PollScheduler& poller)
    : mRegistry(registry), mEventProviders(eventProviders), mHub(hub), mPoller(poller) {}

Result<uint64_t> Subscriptions::feed(std::u16string_view ns, const wql::EventQuery& query, bool covered,
                                     std::u16string& polled) {
  // A token of 0 stands for no poll, and close() then leaves the poller alone.
  if (!query.is_instance_event()) return uint64_t{0};
  ClassPtr target = mRegistry.find_class(ns, query.target_class);
  if (!target) return MakeError(WBEM_E_INVALID_CLASS, "no class " + ToUtf8(query.target_class));
  // An event provider reports these changes; WITHIN asks for nothing more.
  if (covered) return uint64_t{0};
  if (query.within) {
    // WITHIN counts seconds and may be a fraction: 0.5 becomes 500 ms, and anything below a
    // millisecond is cut off.
    auto period = std::chrono::milliseconds(static_cast<int64_t>(*query.within * 1000.0));
    polled = target->name();
    return mPoller.add(std::u16string(ns), polled, period);
  }
  // Nothing reports changes of a provider's instances unless it is polled.
  CallContext call{std::u16string(ns), 0, nullptr};
  if (mRegistry.serves_instances(call, *target))
    return MakeError(WBEM_E_INVALID_QUERY, "the provider's instances change unseen without WITHIN");
  // Static instances: the repository reports their changes as they happen.
  return uint64_t{0};
}

Result<uint64_t> Subscriptions::open(std::u16string_view ns, std::u16string_view query, std::string name,
                                     const std::vector<uint8_t>& subscriber, events::EventConsumer consumer,
                                     IWbemObjectSink* sink) {
  try {
    wql::ClassSchema schema([&](std::u16string_view n) { return mRegistry.find_class(ns, n); });
    auto parsed = wql::analyze_event_query(query, schema);
    if (!parsed.ok()) return MakeError(parsed.code(), parsed.error().describe());
    auto analysed = std::make_shared<wql::EventQuery>(std::move(parsed).value());

    auto sub = std::make_shared<Subscription>();
    sub->sink = sink;
    uint64_t id;
    {
      // The id is drawn before the providers hear of the query, because attach() and cancel() name
      // the subscription by it. A failed open only leaves a gap in the numbers.
      std::lock_guard lock(mMutex);
      id = mNextId++;
    }
    auto attached = mEventProviders.attach(ns, *analysed, id, subscriber);
    if (!attached.ok()) return attached.error();
    sub->providers = std::move(attached->providers);
    std::u16string polled;
    auto token = feed(ns, *analysed, attached->covered, polled);
    if (!token.ok()) {
      // The providers already know the query under this id, so a refusal by feed() has to withdraw
      // it from them.
      EventProviders::cancel(sub->providers, id);
      return token.error();
    }
    sub->poll_token = *token;
    sub->hub_id = mHub.subscribe(std::u16string(ns), analysed, std::move(name), std::move(consumer), std::move(polled));
    std::lock_guard lock(mMutex);
    mSubscriptions.emplace(id, std::move(sub));
    return id;
  } catch (const std::bad_alloc&) {
    return MakeError(WBEM_E_OUT_OF_MEMORY, "out of memory while subscribing");
  }
}

void Subscriptions::close(uint64_t id) {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(mMutex);
    auto it = mSubscriptions.find(id);
    // Of two threads closing one id, the second ends here, so the sink is told once.
    if (it == mSubscriptions.end()) return;
    sub = std::move(it->second);
    mSubscriptions.erase(it);
  }
  if (sub->poll_token) mPoller.remove(sub->poll_token);
  mHub.unsubscribe(sub->hub_id);
  EventProviders::cancel(sub->providers, id);
  sub->providers.clear();
  if (sub->sink) sub->sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
}

void Subscriptions::close_all() {
  // close() takes the same mutex and erases from the map, so the ids are copied before the first
  // call.
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mMutex);
    for (const auto& [id, sub] : mSubscriptions) ids.push_back(id);
  }
  for (uint64_t id : ids) close(id);
}

}  // namespace wbem::providers
