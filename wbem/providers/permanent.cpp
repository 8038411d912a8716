// Permanent subscriptions: a __FilterToConsumerBinding ties an __EventFilter (the query) to a
// logical consumer (an instance of a __EventConsumer subclass); the consumer provider that lists
// the consumer's class in ConsumerClassNames gives, through FindConsumer, the sink that
// receives the filter's events with IndicateToConsumer.
#include <holders.h>
#include <hresult_text.h>

#include <cstdio>

#include "wbem/consumers/standard_consumer.h"
#include "wbem/object/names.h"
#include "wbem/path/object_path.h"
#include "wbem/providers/provider_host.h"
#include "wbem/repository/creator_sid.h"

namespace wbem::providers {
namespace {

std::u16string Text(const Object& o, std::u16string_view name) {
  const Value* v = o.find_value(name);
  return v && v->as_string() ? *v->as_string() : std::u16string();
}

std::u16string BindingKey(std::u16string_view ns, const Object& binding) {
  return FoldCase(ns) + u":" + FoldCase(binding.relpath());
}

}  // namespace

void ProviderHost::report(std::string problem) {
  ProblemReporter reporter;
  {
    std::lock_guard lock(mMutex);
    mProblems.push_back(problem);
    reporter = mReporter;
  }
  if (reporter) reporter(problem);
}

void ProviderHost::tell(const std::string& line) {
  ProblemReporter reporter;
  {
    std::lock_guard lock(mMutex);
    reporter = mReporter;
  }
  if (reporter) reporter(line);
}

void ProviderHost::set_problem_reporter(ProblemReporter reporter) {
  std::lock_guard lock(mMutex);
  mReporter = std::move(reporter);
}

std::vector<std::string> ProviderHost::problems() const {
  std::lock_guard lock(mMutex);
  return mProblems;
}

Result<ObjectPtr> ProviderHost::follow_reference(std::u16string_view ns, const Object& from,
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

Result<com_ptr<IWbemEventConsumerProvider>> ProviderHost::consumer_provider_for(std::u16string_view ns,
                                                                                 const ClassDef& consumer) {
  std::vector<std::string> problems;
  for (const auto& reg : ReadConsumerProviderRegistrations(*mRepository, ns, &problems)) {
    bool serves = false;
    for (const auto& name : reg.consumer_classes) serves = serves || consumer.derives_from(name);
    if (!serves) continue;
    std::lock_guard lock(mLoadMutex);
    std::u16string key = FoldCase(ns) + u":" + FoldCase(reg.provider);
    if (auto it = mConsumerProviders.find(key); it != mConsumerProviders.end()) return it->second;
    com_ptr<IWbemServices> services;
    if (mBridge.connect) {
      HRESULT hr = mBridge.connect(ns, services.put());
      if (FAILED(hr)) return MakeError(hr, "could not connect consumer provider " + ToUtf8(reg.provider));
    }
    auto init = LoadProvider(reg.clsid, ns, services.get(), mInitWait);
    if (!init.ok()) return MakeError(init.error().code, "consumer provider " + ToUtf8(reg.provider) + ": " + init.error().message);
    com_ptr<IWbemEventConsumerProvider> provider;
    if (FAILED((*init)->QueryInterface(IID_IWbemEventConsumerProvider, provider.put_void())))
      return MakeError(WBEM_E_PROVIDER_NOT_CAPABLE, ToUtf8(reg.provider) + " is no event consumer provider");
    mConsumerProviders.emplace(key, provider);
    return provider;
  }
  std::string why = problems.empty() ? "" : " (" + problems.front() + ")";
  return MakeError(WBEM_E_NOT_FOUND, "no consumer provider serves class " + ToUtf8(consumer.name()) + why);
}

Result<events::EventConsumer> ProviderHost::provider_consumer(std::u16string_view ns, const ObjectPtr& consumer,
                                                              const std::string& name) {
  auto provider = consumer_provider_for(ns, consumer->cls());
  if (!provider.ok()) return provider.error();
  com_ptr<IWbemClassObject> logical;
  HRESULT hr = mBridge.wrap(consumer, logical.put());
  if (FAILED(hr)) return MakeError(hr, "the logical consumer could not be handed over");
  com_ptr<IWbemUnboundObjectSink> sink;
  hr = (*provider)->FindConsumer(logical.get(), sink.put());
  if (FAILED(hr) || !sink) return MakeError(FAILED(hr) ? hr : WBEM_E_FAILED, "FindConsumer refused the logical consumer");

  auto failing = std::make_shared<std::atomic<bool>>(false);
  return events::EventConsumer([this, sink, logical, name, failing](std::vector<ObjectPtr>& batch) {
    std::vector<com_ptr<IWbemClassObject>> objects;
    std::vector<IWbemClassObject*> raw;
    wrap_batch(batch, objects, raw);
    if (raw.empty()) return;
    note_delivery("the consumer of binding " + name,
                  sink->IndicateToConsumer(logical.get(), static_cast<LONG>(raw.size()), raw.data()), *failing);
  });
}

void ProviderHost::start_binding(std::u16string_view ns, const ObjectPtr& binding) {
  std::u16string key = BindingKey(ns, *binding);
  {
    std::lock_guard lock(mBindingMutex);
    if (!mPermanent || mBindings.count(key)) return;
  }
  std::string name = ToUtf8(ns) + ":" + ToUtf8(binding->relpath());
  auto fail = [&](const std::string& why) { report("binding " + name + " not started: " + why); };

  std::u16string filterNs, consumerNs;
  auto filter = follow_reference(ns, *binding, u"Filter", filterNs);
  if (!filter.ok()) return fail(filter.error().message);
  auto consumer = follow_reference(ns, *binding, u"Consumer", consumerNs);
  if (!consumer.ok()) return fail(consumer.error().message);
  std::u16string language = Text(**filter, u"QueryLanguage");
  if (!language.empty() && !EqualsNoCase(language, u"WQL")) return fail("query language " + ToUtf8(language) + " is not WQL");
  std::u16string query = Text(**filter, u"Query");
  std::u16string eventNs = Text(**filter, u"EventNamespace");
  if (eventNs.empty()) {
    eventNs = filterNs;
  } else {
    auto normal = NormalizeNamespace(eventNs);
    if (!normal.ok()) return fail("bad EventNamespace " + ToUtf8(eventNs));
    auto stored = mRepository->namespace_name(*normal);
    if (!stored.ok()) return fail("EventNamespace " + ToUtf8(eventNs) + " does not exist");
    eventNs = *stored;
  }

  events::EventConsumer deliverBatch;
  if (consumers::IsStandardConsumerClass((*consumer)->cls())) {
    // The service runs the standard consumers itself.
    auto standard = mStandardConsumers.attach(consumerNs, *consumer);
    if (!standard.ok()) return fail(standard.error().message);
    deliverBatch = std::move(*standard);
  } else {
    auto logical = provider_consumer(consumerNs, *consumer, name);
    if (!logical.ok()) return fail(logical.error().message);
    deliverBatch = std::move(*logical);
  }
  uint64_t id = 0;
  // Judged as the account that stored the binding. One stored without a record of it was put
  // there by an account that may write the repository, the service's own: no SID is given then.
  const std::vector<uint8_t> creator = CreatorSidBytes(binding->find_value(u"CreatorSID"));
  HRESULT hr = open_subscription(eventNs, query, "consumer " + name, creator, std::move(deliverBatch), nullptr, id);
  if (FAILED(hr)) {
    return fail("its filter's query was refused (" + platform::HResultHex(hr) + ")");
  }
  std::lock_guard lock(mBindingMutex);
  if (!mPermanent || !mBindings.emplace(key, ActiveBinding{id, std::u16string(ns), binding}).second) {
    // Started twice at once, or the host is going: this one is not needed.
    unsubscribe(id);
  }
}

void ProviderHost::stop_binding(std::u16string_view ns, const Object& binding) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mBindingMutex);
    auto it = mBindings.find(BindingKey(ns, binding));
    if (it == mBindings.end()) return;
    id = it->second.subscription;
    mBindings.erase(it);
  }
  unsubscribe(id);
}

void ProviderHost::restart_bindings_of(std::u16string_view ns, const Object& changed) {
  const std::u16string relpath = changed.relpath();
  std::vector<ActiveBinding> affected;
  {
    std::lock_guard lock(mBindingMutex);
    if (!mPermanent) return;
    for (const auto& [key, active] : mBindings) {
      if (!EqualsNoCase(active.ns, ns)) continue;
      for (const char16_t* property : {u"Filter", u"Consumer"}) {
        auto ref = ObjectPath::parse(Text(*active.binding, property));
        if (ref.ok() && EqualsNoCase(ref->relpath(), relpath)) {
          affected.push_back(active);
          break;
        }
      }
    }
  }
  for (const auto& active : affected) {
    stop_binding(active.ns, *active.binding);
    start_binding(active.ns, active.binding);
  }
}

Status ProviderHost::start_permanent_subscriptions() {
  {
    std::lock_guard lock(mBindingMutex);
    mPermanent = true;
  }
  try {
    std::vector<std::u16string> pending{u"root"};
    while (!pending.empty()) {
      std::u16string ns = std::move(pending.back());
      pending.pop_back();
      for (auto& child : mRepository->child_namespaces(ns)) pending.push_back(std::move(child));
      auto bindings = mRepository->instances(ns, u"__FilterToConsumerBinding", true);
      if (!bindings.ok()) {
        report("the bindings of " + ToUtf8(ns) + " could not be read: " + bindings.error().message);
        continue;
      }
      for (const auto& b : *bindings) start_binding(ns, b);
    }
  } catch (const std::bad_alloc&) {
    return MakeError(WBEM_E_OUT_OF_MEMORY, "out of memory while starting the permanent subscriptions");
  }
  return Ok();
}

}  // namespace wbem::providers
