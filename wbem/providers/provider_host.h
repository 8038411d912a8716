// The provider host: what the services call for classes served by providers and for
// notification queries. Instance providers registered from C++ (the host's own classes) serve
// enumeration and lookups; notification queries become subscriptions of the event hub, fed by
// WITHIN polling (through the class's provider or the repository) and by the repository's own
// change reports for static classes, and delivered to the caller's sink.
#pragma once

#include <wbemcli.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wbem/consumers/consumer_set.h"
#include "wbem/events/hub.h"
#include "wbem/providers/com_provider.h"
#include "wbem/events/poller.h"
#include "wbem/repository/repository.h"
#include "wbem/service/dispatch.h"

namespace wbem::providers {

// How objects cross into COM and back; the service fills it with its class objects.
struct ComBridge {
  std::function<HRESULT(const ObjectPtr& object, IWbemClassObject** out)> wrap;
  // Null for an object that is not one of ours.
  std::function<ObjectPtr(IWbemClassObject* object)> unwrap;
  // The services a COM provider gets in Initialize; may be empty (the provider then gets null).
  std::function<HRESULT(std::u16string_view ns, IWbemServices** out)> connect;
};

// An instance provider written in C++ and registered by the host, no module needed.
class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual HRESULT enumerate(const CallContext& call, const ClassDef& cls,
                            const std::function<bool(ObjectPtr)>& each) = 0;
  // By default: the enumerated instance whose keys equal the path's.
  virtual HRESULT get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path, ObjectPtr& out);
  virtual HRESULT put_instance(const CallContext&, const ClassDef&, const Object&) {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  virtual HRESULT delete_instance(const CallContext&, const ClassDef&, const ObjectPath&) {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
};

// Whether an instance has the keys of a bound path (strings without regard to case).
bool HasKeys(const Object& instance, const ObjectPath& path);

class ProviderHost : public ProviderDispatch {
 public:
  ProviderHost(std::shared_ptr<Repository> repository, ComBridge bridge, events::DeliveryLimits limits = {});
  ~ProviderHost() override;
  ProviderHost(const ProviderHost&) = delete;
  ProviderHost& operator=(const ProviderHost&) = delete;

  // Serves the instances of `cls` (and of its subclasses without a provider of their own).
  void register_instance_provider(std::u16string ns, std::u16string cls, std::shared_ptr<InstanceProvider> provider);

  events::EventHub& hub() { return mHub; }
  events::PollScheduler& poller() { return mPoller; }
  // Starts the polling thread (tests poll with poller().poll_now() instead).
  Status start_polling() { return mPoller.start(); }
  // Starts every __FilterToConsumerBinding of every namespace, and from now on those created
  // later (and ends those deleted): each delivers the events its filter selects to the
  // logical consumer's sink from its consumer provider's FindConsumer, in batches. A binding
  // that cannot be started is left out and reported (problems()), as is a namespace whose
  // bindings cannot be read. Fails only when the bindings could not be looked for at all.
  Status start_permanent_subscriptions();
  // Every problem reported so far, one line each. The host prints nothing itself: its caller
  // decides where problems go.
  std::vector<std::string> problems() const;
  // Called with each problem as it is reported, on the reporting thread (a binding created
  // later, a consumer that refuses events); set it before start_permanent_subscriptions().
  using ProblemReporter = std::function<void(const std::string& problem)>;
  void set_problem_reporter(ProblemReporter reporter);
  // The standard consumers running for permanent bindings (log file, command line, system log,
  // mail): their queues are flushed with flush_consumers(), their records read with states().
  void flush_consumers() { mStandardConsumers.flush(); }
  std::vector<consumers::ConsumerState> consumer_states() const { return mStandardConsumers.states(); }
  // How long a COM provider may take to report its initialisation status.
  void set_init_wait(std::chrono::milliseconds wait) { mInitWait = wait; }

  bool serves_instances(const CallContext& call, const ClassDef& cls) override;
  HRESULT enumerate(const CallContext& call, const ClassDef& cls, bool deep,
                    const std::function<bool(ObjectPtr)>& each) override;
  HRESULT get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path, ObjectPtr& out) override;
  HRESULT put_instance(const CallContext& call, const ClassDef& cls, const Object& instance) override;
  HRESULT delete_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path) override;
  HRESULT subscribe(const CallContext& call, std::u16string_view query, IWbemObjectSink* sink, uint64_t& id) override;
  void unsubscribe(uint64_t id) override;

 private:
  struct Subscription;
  struct EventProvider;
  class ProviderSink;
  // Loads (once) the event providers registered for `query` in `ns`, asks each whether the
  // subscription is allowed and tells it the new query. Fills `used`; `covered` says whether any
  // provider serves the query.
  // `subscriber` is the SID each provider's AccessCheck judges (empty: none is given).
  HRESULT attach_event_providers(std::u16string_view ns, const wql::EventQuery& query, uint64_t id,
                                 const std::vector<uint8_t>& subscriber,
                                 std::vector<std::shared_ptr<EventProvider>>& used, bool& covered);
  void cancel_provider_queries(Subscription& sub, uint64_t id);
  void start_binding(std::u16string_view ns, const ObjectPtr& binding);
  void stop_binding(std::u16string_view ns, const Object& binding);
  // A filter or logical consumer changed or went: the bindings that use it start again (or, when
  // it is gone, stay stopped and are reported).
  void restart_bindings_of(std::u16string_view ns, const Object& changed);
  // The sink of a logical consumer served by a consumer provider, as a hub consumer.
  Result<events::EventConsumer> provider_consumer(std::u16string_view ns, const ObjectPtr& consumer,
                                                  const std::string& name);
  Result<com_ptr<IWbemEventConsumerProvider>> consumer_provider_for(std::u16string_view ns, const ClassDef& consumer);
  Result<ObjectPtr> follow_reference(std::u16string_view ns, const Object& from, std::u16string_view property,
                                     std::u16string& targetNs);
  void report(std::string problem);
  // Passes `line` to the reporter only.
  void tell(const std::string& line);
  // A subscription of `consumer` to `query` in `ns` for the account whose SID is `subscriber`;
  // `sink` (may be null) is told of the end.
  HRESULT open_subscription(std::u16string_view ns, std::u16string_view query, std::string name,
                            const std::vector<uint8_t>& subscriber, events::EventConsumer consumer,
                            IWbemObjectSink* sink, uint64_t& id);
  Result<std::shared_ptr<EventProvider>> load_event_provider(std::u16string_view ns,
                                                             const EventProviderRegistration& reg);
  // The C++ provider registered for the class (or an ancestor), else the COM instance provider
  // its provider qualifier names (loaded once); null when there is none.
  std::shared_ptr<InstanceProvider> find_provider(std::u16string_view ns, const ClassDef& cls);
  std::shared_ptr<InstanceProvider> com_instance_provider(std::u16string_view ns, std::u16string_view name);
  Result<std::vector<ObjectPtr>> instances_of(std::u16string_view ns, std::u16string_view cls);
  ClassPtr find_class(std::u16string_view ns, std::u16string_view name);
  void on_repository_change(const Repository::Change& change);
  // The batch as class objects (`raw` borrows from `objects`).
  void wrap_batch(const std::vector<ObjectPtr>& batch, std::vector<com_ptr<IWbemClassObject>>& objects,
                  std::vector<IWbemClassObject*>& raw);
  // A consumer that refuses a batch is reported once until it takes one again; its next
  // batches are still delivered (retrying a refused batch could hold its queue for ever).
  void note_delivery(const std::string& consumer, HRESULT hr, std::atomic<bool>& failing);

  std::shared_ptr<Repository> mRepository;
  ComBridge mBridge;
  events::EventHub mHub;
  events::PollScheduler mPoller;
  uint64_t mObserver = 0;

  mutable std::mutex mMutex;
  std::map<std::u16string, std::shared_ptr<InstanceProvider>> mProviders;  // folded "ns:class"
  std::map<uint64_t, std::shared_ptr<Subscription>> mSubscriptions;
  uint64_t mNextId = 1;
  // One load of a provider at a time; recursive, as a provider's Initialize may call back.
  std::recursive_mutex mLoadMutex;
  std::map<std::u16string, std::shared_ptr<EventProvider>> mEventProviders;  // folded "ns:name"
  std::chrono::milliseconds mInitWait{30000};
  std::map<std::u16string, std::shared_ptr<InstanceProvider>> mComInstanceProviders;  // folded "ns:name", mLoadMutex
  std::map<std::u16string, com_ptr<IWbemEventConsumerProvider>> mConsumerProviders;  // folded "ns:name", mLoadMutex
  std::mutex mBindingMutex;
  bool mPermanent = false;                     // mBindingMutex
  struct ActiveBinding {
    uint64_t subscription = 0;
    std::u16string ns;
    ObjectPtr binding;
  };
  std::map<std::u16string, ActiveBinding> mBindings;  // folded "ns:relpath", mBindingMutex
  std::vector<std::string> mProblems;            // mMutex
  ProblemReporter mReporter;                     // mMutex
  // What the standard consumers did (a command's exit status) goes to the caller's reporter,
  // not into problems(): it is news, not a binding that failed.
  consumers::ConsumerSet mStandardConsumers{[this](const std::string& line) { tell(line); }};
};

}  // namespace wbem::providers
