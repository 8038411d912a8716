/*
 * Runs the permanent subscriptions: bindings stored in the repository that join an event filter to
 * an event consumer. Starting a binding follows its two references, prepares a delivery callback
 * for the consumer and opens a subscription with the filter's query; mActive maps the binding's
 * key to that subscription. Repository changes stop, start or restart the bindings they touch.
 * mMutex guards mActive and mRunning and is released before subscriptions are opened or closed, so
 * start checks the state again once its subscription is open. A binding that cannot start is
 * reported to the problem log and does not stop the others.
 */
#include "wbem/providers/permanent.h"

#include <holders.h>
#include <hresult_text.h>

#include <cstdio>

#include "wbem/consumers/standard_consumer.h"
#include "wbem/object/names.h"
#include "wbem/path/object_path.h"
#include "wbem/repository/creator_sid.h"

namespace wbem::providers {
namespace {

// A property that is missing or not a string reads as empty, which start treats as "not given" for
// QueryLanguage and EventNamespace.
std::u16string Text(const Object& o, std::u16string_view name) {
  const Value* v = o.find_value(name);
  return v && v->as_string() ? *v->as_string() : std::u16string();
}

// Both parts are case-folded, so root\CIMV2 and ROOT\cimv2 lead to the same entry and a binding
// cannot be active twice under two spellings.
std::u16string BindingKey(std::u16string_view ns, const Object& binding) {
  return FoldCase(ns) + u":" + FoldCase(binding.relpath());
}

}  // namespace

PermanentBindings::PermanentBindings(std::shared_ptr<Repository> repository, ProviderRegistry& registry,
                                     Subscriptions& subscriptions, const ComBridge& bridge, ProblemLog& problems,
                                     consumers::ConsumerSet& standardConsumers)
    : mRepository(std::move(repository)),
      mRegistry(registry),
      mSubscriptions(subscriptions),
      mBridge(bridge),
      mProblems(problems),
      mStandardConsumers(standardConsumers) {}

void PermanentBindings::stop_all() {
  std::map<std::u16string, Active> active;
  {
    std::lock_guard lock(mMutex);
    // Cleared in the same locked step that empties mActive. A start still under way finds it false
    // at its second check and closes its own subscription, so none is left behind.
    mRunning = false;
    active.swap(mActive);
  }
  // Closed from the local copy, without mMutex held.
  for (const auto& [key, binding] : active) mSubscriptions.close(binding.subscription);
}

void PermanentBindings::on_change(const Repository::Change& change) {
  // A deletion has no current state and a creation no previous one; either is enough to tell the
  // class.
  const ObjectPtr& changed = change.current ? change.current : change.previous;
  if (!changed || !changed->is_instance()) return;
  if (changed->cls().derives_from(u"__FilterToConsumerBinding")) {
    // A changed binding has both states, so the old one is stopped and then the new one started.
    // The order matters: with an unchanged key, start would return at once while the old entry was
    // still there.
    if (change.previous) stop(change.ns, *change.previous);
    if (change.current) start(change.ns, change.current);
  } else if (change.previous &&
             (changed->cls().derives_from(u"__EventFilter") || changed->cls().derives_from(u"__EventConsumer"))) {
    // Looked up by the previous state, which is what running bindings refer to. A deletion comes
    // through here as well: the restart then finds the reference broken, reports it and leaves the
    // binding stopped.
    restart_users_of(change.ns, *change.previous);
  }
}

Result<events::EventConsumer> PermanentBindings::deliver_to(std::u16string_view consumerNs, const ObjectPtr& consumer,
                                                            const std::string& name) {
  // The service runs the standard consumers itself.
  if (consumers::IsStandardConsumerClass(consumer->cls())) return mStandardConsumers.attach(consumerNs, consumer);
  return provider_consumer(consumerNs, consumer, name);
}

// Resolves the Filter or Consumer reference of a binding and gives the namespace it was found in
// through `targetNs`. A reference without a namespace is taken relative to `ns`, the namespace of
// `from`; with one, that namespace is used. A server part is ignored.
Result<ObjectPtr> PermanentBindings::follow_reference(std::u16string_view ns, const Object& from,
                                                 std::u16string_view property, std::u16string& targetNs) {
  std::u16string ref = Text(from, property);
  auto path = ObjectPath::parse(ref);
  if (!path.ok()) return MakeError(WBEM_E_INVALID_OBJECT_PATH, "bad " + ToUtf8(property) + " reference '" + ToUtf8(ref) + "'");
  targetNs = path->namespace_name().empty() ? std::u16string(ns) : path->namespace_name();
  ObjectPath local = *path;
  local.set_server({});
  local.set_namespace({});
  auto target = mRepository->get_instance(targetNs, local);
  if (!target.ok()) return MakeError(WBEM_E_NOT_FOUND, ToUtf8(property) + " " + ToUtf8(ref) + " does not exist");
  return *target;
}

// Asks the COM provider registered for the consumer's class for a sink and returns a callback that
// passes event batches to it.
Result<events::EventConsumer> PermanentBindings::provider_consumer(std::u16string_view ns, const ObjectPtr& consumer,
                                                              const std::string& name) {
  auto provider = mRegistry.consumer_provider_for(ns, consumer->cls());
  if (!provider.ok()) return provider.error();
  com_ptr<IWbemClassObject> logical;
  HRESULT hr = mBridge.wrap(consumer, logical.put());
  if (FAILED(hr)) return MakeError(hr, "the logical consumer could not be handed over");
  com_ptr<IWbemUnboundObjectSink> sink;
  hr = (*provider)->FindConsumer(logical.get(), sink.put());
  // A provider that reports success but returns no sink is treated as a refusal, since there would
  // be nothing to deliver to; WBEM_E_FAILED stands in for the missing error code.
  if (FAILED(hr) || !sink) return MakeError(FAILED(hr) ? hr : WBEM_E_FAILED, "FindConsumer refused the logical consumer");

  // State kept from one batch to the next. It is held by shared_ptr because an atomic can be
  // neither copied nor moved along with the callback.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  // The callback holds references to the sink and the logical consumer, but captures `this`
  // plainly for the bridge and the problem log, so this object must outlive the deliveries.
  return events::EventConsumer([this, sink, logical, name, failing](std::vector<ObjectPtr>& batch) {
    std::vector<com_ptr<IWbemClassObject>> objects;
    std::vector<IWbemClassObject*> raw;
    WrapBatch(mBridge, batch, objects, raw);
    // With nothing wrapped, the consumer is not called with a count of zero.
    if (raw.empty()) return;
    mProblems.note_delivery("the consumer of binding " + name,
                  sink->IndicateToConsumer(logical.get(), static_cast<LONG>(raw.size()), raw.data()), *failing);
  });
}

// Has no result: a binding that fails on the way is reported with its name and the reason, and is
// simply not entered in mActive.
void PermanentBindings::start(std::u16string_view ns, const ObjectPtr& binding) {
  std::u16string key = BindingKey(ns, *binding);
  {
    std::lock_guard lock(mMutex);
    // Saves the work for a binding already active, but does not settle it: the lock is released
    // during the lookups, and the state may change before the entry is made.
    if (!mRunning || mActive.count(key)) return;
  }
  std::string name = ToUtf8(ns) + ":" + ToUtf8(binding->relpath());
  auto fail = [&](const std::string& why) { mProblems.report("binding " + name + " not started: " + why); };

  std::u16string filterNs, consumerNs;
  auto filter = follow_reference(ns, *binding, u"Filter", filterNs);
  if (!filter.ok()) return fail(filter.error().message);
  auto consumer = follow_reference(ns, *binding, u"Consumer", consumerNs);
  if (!consumer.ok()) return fail(consumer.error().message);
  std::u16string language = Text(**filter, u"QueryLanguage");
  // A filter without a QueryLanguage is accepted as WQL.
  if (!language.empty() && !EqualsNoCase(language, u"WQL")) return fail("query language " + ToUtf8(language) + " is not WQL");
  std::u16string query = Text(**filter, u"Query");
  std::u16string eventNs = Text(**filter, u"EventNamespace");
  if (eventNs.empty()) {
    // The fallback is the namespace of the filter, not of the binding: a binding in root\a with a
    // filter in root\b listens in root\b.
    eventNs = filterNs;
  } else {
    auto normal = NormalizeNamespace(eventNs);
    if (!normal.ok()) return fail("bad EventNamespace " + ToUtf8(eventNs));
    auto stored = mRepository->namespace_name(*normal);
    if (!stored.ok()) return fail("EventNamespace " + ToUtf8(eventNs) + " does not exist");
    eventNs = *stored;
  }

  // The consumer is made ready before the subscription is opened, so the first event already has
  // somewhere to go.
  auto deliverBatch = deliver_to(consumerNs, *consumer, name);
  if (!deliverBatch.ok()) return fail(deliverBatch.error().message);
  // Judged as the account that stored the binding. One stored without a record of it was put
  // there by an account that may write the repository, the service's own: no SID is given then.
  const std::vector<uint8_t> creator = CreatorSidBytes(binding->find_value(u"CreatorSID"));
  auto id = mSubscriptions.open(eventNs, query, "consumer " + name, creator, std::move(deliverBatch).value(), nullptr);
  if (!id.ok()) return fail("its filter's query was refused (" + platform::HResultHex(id.code()) + ")");
  bool kept;
  {
    std::lock_guard lock(mMutex);
    // Decides under the lock whether this subscription stays: emplace fails when another thread
    // has entered the same key meanwhile, and nothing is entered once stop_all has run.
    kept = mRunning && mActive.emplace(key, Active{*id, std::u16string(ns), binding}).second;
  }
  // Started twice at once, or the host is going: this one is not needed.
  if (!kept) mSubscriptions.close(*id);
}

// Does nothing for a binding that is not active, for example one that failed to start. The entry
// is erased under the lock, so of two simultaneous calls just one closes the subscription.
void PermanentBindings::stop(std::u16string_view ns, const Object& binding) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mMutex);
    auto it = mActive.find(BindingKey(ns, binding));
    if (it == mActive.end()) return;
    id = it->second.subscription;
    mActive.erase(it);
  }
  mSubscriptions.close(id);
}

void PermanentBindings::restart_users_of(std::u16string_view ns, const Object& changed) {
  const std::u16string relpath = changed.relpath();
  // Copies, because stop and start take mMutex themselves and stop erases from mActive, which
  // would invalidate the loop over it.
  std::vector<Active> affected;
  {
    std::lock_guard lock(mMutex);
    if (!mRunning) return;
    for (const auto& [key, active] : mActive) {
      if (!EqualsNoCase(active.ns, ns)) continue;
      for (const char16_t* property : {u"Filter", u"Consumer"}) {
        auto ref = ObjectPath::parse(Text(*active.binding, property));
        // Compares the part without server and namespace, ignoring case, so a reference written
        // with a full path matches as well as a short one.
        if (ref.ok() && EqualsNoCase(ref->relpath(), relpath)) {
          affected.push_back(active);
          // One match is enough; going on could add the binding twice.
          break;
        }
      }
    }
  }
  for (const auto& active : affected) {
    stop(active.ns, *active.binding);
    start(active.ns, active.binding);
  }
}

Status PermanentBindings::start_all() {
  {
    std::lock_guard lock(mMutex);
    // Must come before the walk, as start does nothing while mRunning is false.
    mRunning = true;
  }
  try {
    std::vector<std::u16string> pending{u"root"};
    while (!pending.empty()) {
      std::u16string ns = std::move(pending.back());
      pending.pop_back();
      // The children are queued before the bindings are read, so a namespace whose bindings cannot
      // be read does not hide the namespaces below it.
      for (auto& child : mRepository->child_namespaces(ns)) pending.push_back(std::move(child));
      auto bindings = mRepository->instances(ns, u"__FilterToConsumerBinding", true);
      if (!bindings.ok()) {
        mProblems.report("the bindings of " + ToUtf8(ns) + " could not be read: " + bindings.error().message);
        continue;
      }
      for (const auto& b : *bindings) start(ns, b);
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory is the one failure returned from the walk itself. Bindings started up
    // to then stay active until stop_all.
    return MakeError(WBEM_E_OUT_OF_MEMORY, "out of memory while starting the permanent subscriptions");
  }
  return Ok();
}

}  // namespace wbem::providers
