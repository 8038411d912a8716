// The event providers of the service: each registered with __EventProviderRegistration is
// loaded once, when a subscription first needs it, and indicates through a sink of its own
// into the event hub. For each subscription the providers whose event queries cover it judge
// the subscriber (AccessCheck) and are told the query (NewQuery) and its end (CancelQuery).
#pragma once

#include <wbemprov.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wbem/events/hub.h"
#include "wbem/providers/load_once.h"
#include "wbem/providers/provider_registry.h"
#include "wbem/wql/event_query.h"

namespace wbem::providers {

// Below the subscriptions, above the registry: it loads through the registry and holds no lock
// of its own while a provider runs (LoadOnce guards its table).
class EventProviders {
 public:
  struct Entry;
  // The providers told of one subscription's query.
  struct Attached {
    std::vector<std::shared_ptr<Entry>> providers;
    bool covered = false;  // some provider serves the query
  };

  EventProviders(std::shared_ptr<Repository> repository, ProviderRegistry& registry, const ComBridge& bridge,
                 events::EventHub& hub);
  ~EventProviders();
  EventProviders(const EventProviders&) = delete;
  EventProviders& operator=(const EventProviders&) = delete;

  // Loads (once) the event providers registered for `query` in `ns`, asks each whether the
  // account whose SID is `subscriber` (empty: none given) may subscribe and tells it the new
  // query `id`. On a failure the providers already told are told of the end.
  Result<Attached> attach(std::u16string_view ns, const wql::EventQuery& query, uint64_t id,
                          const std::vector<uint8_t>& subscriber);
  // Tells each provider that the query `id` is gone.
  static void cancel(const std::vector<std::shared_ptr<Entry>>& providers, uint64_t id);
  // Refuses the indications of every provider from now on (the host is going).
  void detach_all();

  // Names the drained signal of the provider class `clsid`: a manual-reset named event the
  // provider keeps signalled while nothing it took on is queued or on its way to its sink. The
  // service opens it when it loads the provider; name it before then.
  void set_drained_signal(const CLSID& clsid, std::u16string eventName);
  // Whether a provider loaded in `ns` has a drained signal open (it may be waited for).
  bool has_drained_signal(std::u16string_view ns) const;
  // Waits until every provider loaded in `ns` with a drained signal has it signalled; false
  // when `deadline` came first. Returns at once when the signals are set.
  bool wait_drained_until(std::u16string_view ns, std::chrono::steady_clock::time_point deadline) const;

 private:
  class Sink;
  Result<std::shared_ptr<Entry>> load(std::u16string_view ns, const EventProviderRegistration& reg);
  std::u16string drained_signal_of(const CLSID& clsid) const;

  std::shared_ptr<Repository> mRepository;
  ProviderRegistry& mRegistry;
  const ComBridge& mBridge;
  events::EventHub& mHub;
  LoadOnce<std::shared_ptr<Entry>> mLoaded;  // folded "ns:name"
  mutable std::mutex mSignalsMutex;  // a leaf: held only to read or change mDrainedSignals
  std::vector<std::pair<CLSID, std::u16string>> mDrainedSignals;
};

}  // namespace wbem::providers
