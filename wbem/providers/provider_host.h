// The provider host: what the services call for classes served by providers and for
// notification queries, built from four units, each with one lock of its own:
//
//   PermanentBindings   running __FilterToConsumerBinding subscriptions      (permanent.h)
//   Subscriptions       temporary subscriptions: hub, WITHIN polling, ids    (subscriptions.h)
//   EventProviders      event providers loaded once, their sinks, queries    (event_providers.h)
//   ProviderRegistry    C++ and COM instance and consumer providers, loading (provider_registry.h)
//
// Lock order: a unit calls only the units below it in this list, and never while holding its
// own lock (each takes its lock to read or change its own table and releases it before any
// call out). The event hub and the poller are below all four; the problem log is a leaf that
// any unit may call. Loading a provider holds no lock (LoadOnce), so its Initialize may call
// back into the service. A new kind of subscriber (remote subscriptions, more consumers) is one
// more unit on top, in the manner of PermanentBindings.
#pragma once

#include <wbemcli.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "wbem/consumers/consumer_set.h"
#include "wbem/events/hub.h"
#include "wbem/events/poller.h"
#include "wbem/providers/event_providers.h"
#include "wbem/providers/permanent.h"
#include "wbem/providers/problem_log.h"
#include "wbem/providers/provider_registry.h"
#include "wbem/providers/subscriptions.h"
#include "wbem/repository/repository.h"
#include "wbem/service/dispatch.h"

namespace wbem::providers {

class ProviderHost : public ProviderDispatch {
 public:
  ProviderHost(std::shared_ptr<Repository> repository, ComBridge bridge, events::DeliveryLimits limits = {});
  ~ProviderHost() override;
  ProviderHost(const ProviderHost&) = delete;
  ProviderHost& operator=(const ProviderHost&) = delete;

  // Serves the instances of `cls` (and of its subclasses without a provider of their own).
  void register_instance_provider(std::u16string ns, std::u16string cls, std::shared_ptr<InstanceProvider> provider) {
    mRegistry.register_instance_provider(std::move(ns), std::move(cls), std::move(provider));
  }

  events::EventHub& hub() { return mHub; }
  events::PollScheduler& poller() { return mPoller; }
  // Starts the polling thread (tests poll with poller().poll_now() instead).
  Status start_polling() { return mPoller.start(); }
  // Starts every __FilterToConsumerBinding of every namespace, and from now on those created
  // later (and ends those deleted): each delivers the events its filter selects to the
  // logical consumer's sink from its consumer provider's FindConsumer, in batches. A binding
  // that cannot be started is left out and reported (problems()), as is a namespace whose
  // bindings cannot be read. Fails only when the bindings could not be looked for at all.
  Status start_permanent_subscriptions() { return mBindings.start_all(); }
  // Every problem reported so far, one line each. The host prints nothing itself: its caller
  // decides where problems go.
  std::vector<std::string> problems() const { return mProblems.problems(); }
  // Called with each problem as it is reported, on the reporting thread (a binding created
  // later, a consumer that refuses events); set it before start_permanent_subscriptions().
  using ProblemReporter = ProblemLog::Reporter;
  void set_problem_reporter(ProblemReporter reporter) { mProblems.set_reporter(std::move(reporter)); }
  // The standard consumers running for permanent bindings (log file, command line, system log,
  // mail): their queues are flushed with flush_consumers(), their records read with states().
  void flush_consumers() { mStandardConsumers.flush(); }
  std::vector<consumers::ConsumerState> consumer_states() const { return mStandardConsumers.states(); }
  // "Drained and delivered" for the event providers of `ns`: each one with a drained signal
  // (set_drained_signal) has nothing queued or on its way to the service, and every
  // subscription of `ns` has been handed everything published so far (its consumer has taken
  // it or given up on it). False when `deadline` came first; a caller that must stay
  // responsive waits in short steps. Subscribers of other namespaces never hold it up.
  void set_drained_signal(const CLSID& provider, std::u16string eventName) {
    mEventProviders.set_drained_signal(provider, std::move(eventName));
  }
  bool has_drained_signal(std::u16string_view ns) const { return mEventProviders.has_drained_signal(ns); }
  bool wait_delivered_until(std::u16string_view ns, std::chrono::steady_clock::time_point deadline) {
    return mEventProviders.wait_drained_until(ns, deadline) && mHub.flush_namespace_until(ns, deadline);
  }
  // How long a COM provider may take to report its initialisation status.
  void set_init_wait(std::chrono::milliseconds wait) { mRegistry.set_init_wait(wait); }

  bool serves_instances(const CallContext& call, const ClassDef& cls) override;
  HRESULT enumerate(const CallContext& call, const ClassDef& cls, bool deep,
                    const std::function<bool(ObjectPtr)>& each) override;
  HRESULT get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path, ObjectPtr& out) override;
  HRESULT put_instance(const CallContext& call, const ClassDef& cls, const Object& instance) override;
  HRESULT delete_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path) override;
  HRESULT subscribe(const CallContext& call, std::u16string_view query, IWbemObjectSink* sink, uint64_t& id) override;
  void unsubscribe(uint64_t id) override { mSubscriptions.close(id); }

 private:
  // Instance events of static classes, and the bindings' own objects changing.
  void on_repository_change(const Repository::Change& change);

  std::shared_ptr<Repository> mRepository;
  ComBridge mBridge;
  ProblemLog mProblems;
  events::EventHub mHub;
  ProviderRegistry mRegistry{mRepository, mBridge, mProblems};
  events::PollScheduler mPoller;
  EventProviders mEventProviders{mRepository, mRegistry, mBridge, mHub};
  Subscriptions mSubscriptions{mRegistry, mEventProviders, mHub, mPoller};
  // What the standard consumers did (a command's exit status) goes to the caller's reporter,
  // not into problems(): it is news, not a binding that failed.
  consumers::ConsumerSet mStandardConsumers{[this](const std::string& line) { mProblems.tell(line); }};
  PermanentBindings mBindings{mRepository, mRegistry, mSubscriptions, mBridge, mProblems, mStandardConsumers};
  uint64_t mObserver = 0;
};

}  // namespace wbem::providers
