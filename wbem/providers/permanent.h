// Permanent subscriptions: a __FilterToConsumerBinding ties an __EventFilter (the query) to a
// logical consumer (an instance of a __EventConsumer subclass). The standard consumers are run
// by the service itself (consumers::ConsumerSet); for any other class, the consumer provider that
// lists it in ConsumerClassNames gives, through FindConsumer, the sink that receives the
// filter's events with IndicateToConsumer. Each binding runs as one subscription, started when
// the binding appears and started again when its filter or consumer changes.
//
// This unit is the example to copy for another kind of subscriber (remote subscriptions, say):
// it sits on Subscriptions, turns its own objects into an events::EventConsumer, and keeps only
// its own table under its lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wbem/consumers/consumer_set.h"
#include "wbem/providers/problem_log.h"
#include "wbem/providers/provider_registry.h"
#include "wbem/providers/subscriptions.h"

namespace wbem::providers {

// Its lock guards the table of running bindings only; it is released before any call into the
// subscriptions, the registry or the consumers.
class PermanentBindings {
 public:
  PermanentBindings(std::shared_ptr<Repository> repository, ProviderRegistry& registry, Subscriptions& subscriptions,
                    const ComBridge& bridge, ProblemLog& problems, consumers::ConsumerSet& standardConsumers);
  PermanentBindings(const PermanentBindings&) = delete;
  PermanentBindings& operator=(const PermanentBindings&) = delete;

  // Starts every binding of every namespace, and from now on those created later.
  Status start_all();
  // Ends every binding; later changes start none.
  void stop_all();
  // A binding, filter or logical consumer was created, changed or deleted.
  void on_change(const Repository::Change& change);

 private:
  struct Active {
    uint64_t subscription = 0;
    std::u16string ns;
    ObjectPtr binding;
  };
  void start(std::u16string_view ns, const ObjectPtr& binding);
  void stop(std::u16string_view ns, const Object& binding);
  // A filter or logical consumer changed or went: the bindings that use it start again (or, when
  // it is gone, stay stopped and are reported).
  void restart_users_of(std::u16string_view ns, const Object& changed);
  // How the binding's events reach its consumer.
  Result<events::EventConsumer> deliver_to(std::u16string_view consumerNs, const ObjectPtr& consumer,
                                           const std::string& name);
  // The sink of a logical consumer served by a consumer provider, as a hub consumer.
  Result<events::EventConsumer> provider_consumer(std::u16string_view ns, const ObjectPtr& consumer,
                                                  const std::string& name);
  Result<ObjectPtr> follow_reference(std::u16string_view ns, const Object& from, std::u16string_view property,
                                     std::u16string& targetNs);

  std::shared_ptr<Repository> mRepository;
  ProviderRegistry& mRegistry;
  Subscriptions& mSubscriptions;
  const ComBridge& mBridge;
  ProblemLog& mProblems;
  consumers::ConsumerSet& mStandardConsumers;

  std::mutex mMutex;
  bool mRunning = false;                  // mMutex
  std::map<std::u16string, Active> mActive;  // folded "ns:relpath", mMutex
};

}  // namespace wbem::providers
