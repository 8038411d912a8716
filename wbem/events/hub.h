// The event hub: the live subscriptions of the service and the fan-out of events to them. A
// subscription is an analysed event query in one namespace and a consumer; publish() hands an
// event to every subscription of that namespace whose FROM class the event belongs to and whose
// condition it satisfies, each through the consumer's own delivery queue (delivery.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wbem/events/delivery.h"
#include "wbem/object/object.h"
#include "wbem/wql/event_query.h"

namespace wbem::events {

// Receives a batch of events on the subscription's delivery thread.
using EventConsumer = std::function<void(std::vector<ObjectPtr>& batch)>;

using QueryPtr = std::shared_ptr<const wql::EventQuery>;

struct SubscriptionInfo {
  uint64_t id = 0;
  std::u16string ns;
  QueryPtr query;
  // The class polled for this subscription (WITHIN); empty when its events come from providers
  // or the repository's change reports. A polled subscription takes only the events of its
  // poller, the others never take polled events: one change is then delivered once, not once
  // by its report and again by the next poll (nor once per poller of a base and a subclass).
  std::u16string polled_class;
};

class EventHub {
 public:
  explicit EventHub(DeliveryLimits limits = {}, ThreadHooks hooks = {});
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Adds a subscription; `name` names the consumer in reports. Returns its id (never 0).
  uint64_t subscribe(std::u16string ns, QueryPtr query, std::string name, EventConsumer consumer,
                     std::u16string polledClass = {});
  // After it returns the consumer is not called again (unless this runs on the consumer's own
  // delivery thread, which may still finish the batch it is in). Unknown ids are ignored.
  // False when there was no such subscription.
  bool unsubscribe(uint64_t id);

  // Number of subscriptions that took the event. `polledClass`: the class whose poller made it.
  size_t publish(std::u16string_view ns, const ObjectPtr& event, std::u16string_view polledClass = {});
  // Whether any subscription of `ns` could take an event of this class from this source (so a
  // producer may skip building events nobody wants).
  bool wanted(std::u16string_view ns, const ClassDef& eventClass, std::u16string_view polledClass = {}) const;

  std::vector<SubscriptionInfo> subscriptions() const;
  // Waits until every event published so far has been delivered.
  void flush();
  // The same, giving up at `deadline`: whether everything was delivered.
  bool flush_until(std::chrono::steady_clock::time_point deadline);
  // As flush_until, for the subscriptions of namespace `ns` only: a producer that needs its own
  // events taken is not held up by a consumer of other namespaces that cannot keep up.
  bool flush_namespace_until(std::u16string_view ns, std::chrono::steady_clock::time_point deadline);
  // Ends every subscription (as unsubscribe).
  void clear();

 private:
  struct Subscription;
  std::vector<std::shared_ptr<Subscription>> matching(std::u16string_view ns, const ObjectPtr& event,
                                                      std::u16string_view polledClass) const;

  DeliveryLimits mLimits;
  ThreadHooks mHooks;
  mutable std::mutex mMutex;
  uint64_t mNextId = 1;
  std::map<uint64_t, std::shared_ptr<Subscription>> mSubscriptions;
};

// Whether `event` (in `ns`, made by the poller of `polledClass` or by nobody's poller) satisfies
// a subscription's source, namespace, class and condition.
bool Matches(const SubscriptionInfo& subscription, std::u16string_view ns, const ObjectPtr& event,
             std::u16string_view polledClass = {});

}  // namespace wbem::events
