// Temporary subscriptions: a notification query becomes a subscription of the event hub, fed by
// the event providers that serve it, by WITHIN polling (through the class's provider or the
// repository) or by the repository's own change reports for static classes. Each ends with
// close(), which tells its providers and its sink.
#pragma once

#include <wbemcli.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wbem/events/hub.h"
#include "wbem/events/poller.h"
#include "wbem/providers/event_providers.h"
#include "wbem/providers/provider_registry.h"

namespace wbem::providers {

// Its lock guards the table of subscriptions and the next id only; it is released before any
// call into the event providers, the registry, the hub or the poller.
class Subscriptions {
 public:
  Subscriptions(ProviderRegistry& registry, EventProviders& eventProviders, events::EventHub& hub,
                events::PollScheduler& poller);
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // A subscription of `consumer` to `query` in `ns` for the account whose SID is `subscriber`;
  // `sink` (may be null) is told of the end. Returns its id.
  Result<uint64_t> open(std::u16string_view ns, std::u16string_view query, std::string name,
                        const std::vector<uint8_t>& subscriber, events::EventConsumer consumer, IWbemObjectSink* sink);
  void close(uint64_t id);
  void close_all();

 private:
  struct Subscription {
    uint64_t hub_id = 0;
    uint64_t poll_token = 0;
    com_ptr<IWbemObjectSink> sink;
    std::vector<std::shared_ptr<EventProviders::Entry>> providers;  // told with NewQuery
  };
  // How the subscription learns of changes of its target class: nothing more to do when an
  // event provider reports them, else a poll token, else a refusal.
  Result<uint64_t> feed(std::u16string_view ns, const wql::EventQuery& query, bool covered, std::u16string& polled);

  ProviderRegistry& mRegistry;
  EventProviders& mEventProviders;
  events::EventHub& mHub;
  events::PollScheduler& mPoller;

  std::mutex mMutex;
  std::map<uint64_t, std::shared_ptr<Subscription>> mSubscriptions;  // mMutex
  uint64_t mNextId = 1;                                                // mMutex
};

}  // namespace wbem::providers
