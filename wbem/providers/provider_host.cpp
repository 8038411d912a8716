// The provider host.
#include "wbem/providers/provider_host.h"

#include <holders.h>
#include <hresult_text.h>
#include <objbase.h>

#include <cstdio>
#include <shared_mutex>

#include "wbem/events/event_objects.h"
#include "wbem/providers/com_instance_provider.h"
#include "wbem/object/names.h"
#include "wbem/repository/creator_sid.h"
#include "wbem/service/com_object.h"
#include "wbem/wql/object_row.h"

namespace wbem::providers {
namespace {

std::u16string ProviderKey(std::u16string_view ns, std::u16string_view cls) {
  return FoldCase(ns) + u":" + FoldCase(cls);
}

events::ThreadHooks ComThread() {
  return {[] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }, [] { CoUninitialize(); }};
}

}  // namespace

bool HasKeys(const Object& instance, const ObjectPath& path) {
  if (path.is_singleton()) return instance.cls().is_singleton();
  for (const KeyBinding& key : path.keys()) {
    auto i = instance.cls().find_property(key.name);
    if (!i) return false;
    const PropertyDef& p = instance.cls().properties()[*i];
    if (!EqualsNoCase(FormatKeyValue(p.type, instance.value(*i)), FormatKeyValue(key.value.type, key.value.value)))
      return false;
  }
  return !path.keys().empty();
}

HRESULT InstanceProvider::get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path,
                                       ObjectPtr& out) {
  out = nullptr;
  HRESULT hr = enumerate(call, cls, [&](ObjectPtr obj) {
    if (obj && HasKeys(*obj, path)) {
      out = std::move(obj);
      return false;
    }
    return true;
  });
  if (FAILED(hr)) return hr;
  return out ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND;
}

// The sink an event provider indicates through: its events go to the hub. It may outlive the
// host (the provider holds it), so the host detaches it when it goes.
class ProviderHost::ProviderSink final : public ComObject<IWbemObjectSink> {
 public:
  ProviderSink(ProviderHost* host, std::u16string ns) : mHost(host), mNs(std::move(ns)) {}
  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
    if (count < 0 || (count > 0 && !objects)) return WBEM_E_INVALID_PARAMETER;
    std::shared_lock lock(mMutex);
    if (!mHost) return WBEM_E_SHUTTING_DOWN;
    try {
      for (LONG i = 0; i < count; ++i) {
        ObjectPtr obj = objects[i] ? mHost->mBridge.unwrap(objects[i]) : nullptr;
        if (!obj) return WBEM_E_INVALID_PARAMETER;  // not an object of this service
        mHost->mHub.publish(mNs, obj);
      }
    } catch (const std::bad_alloc&) {
      return WBEM_E_OUT_OF_MEMORY;
    }
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
  // Waits for the indications under way; later ones are refused.
  void detach() {
    std::unique_lock lock(mMutex);
    mHost = nullptr;
  }

 private:
  virtual ~ProviderSink() = default;
  std::shared_mutex mMutex;
  ProviderHost* mHost;
  std::u16string mNs;
};

struct ProviderHost::EventProvider {
  std::u16string name;
  com_ptr<IWbemProviderInit> init;
  com_ptr<ProviderSink> sink;
};

struct ProviderHost::Subscription {
  uint64_t hub_id = 0;
  uint64_t poll_token = 0;
  com_ptr<IWbemObjectSink> sink;
  std::vector<std::shared_ptr<EventProvider>> providers;  // told with NewQuery
};

ProviderHost::ProviderHost(std::shared_ptr<Repository> repository, ComBridge bridge, events::DeliveryLimits limits)
    : mRepository(std::move(repository)),
      mBridge(std::move(bridge)),
      mHub(limits, ComThread()),
      mPoller(mHub,
              {[this](std::u16string_view ns, std::u16string_view cls) { return find_class(ns, cls); },
               [this](std::u16string_view ns, std::u16string_view cls) { return instances_of(ns, cls); }},
              ComThread()) {
  mObserver = mRepository->add_observer([this](const Repository::Change& c) { on_repository_change(c); });
}

ProviderHost::~ProviderHost() {
  mRepository->remove_observer(mObserver);
  {
    std::lock_guard lock(mBindingMutex);
    mPermanent = false;
    mBindings.clear();  // their subscriptions end with the others below
  }
  mPoller.stop();
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mMutex);
    for (const auto& [id, sub] : mSubscriptions) ids.push_back(id);
  }
  for (uint64_t id : ids) unsubscribe(id);
  mHub.clear();
  std::map<std::u16string, std::shared_ptr<EventProvider>> providers;
  {
    std::lock_guard lock(mLoadMutex);
    providers.swap(mEventProviders);
  }
  for (auto& [key, p] : providers) p->sink->detach();
  std::lock_guard lock(mLoadMutex);
  mConsumerProviders.clear();
  mComInstanceProviders.clear();
}

namespace {

bool Related(std::u16string_view a, std::u16string_view b, const std::function<ClassPtr(std::u16string_view)>& find) {
  if (EqualsNoCase(a, b)) return true;
  ClassPtr ca = find(a), cb = find(b);
  return (ca && ca->derives_from(b)) || (cb && cb->derives_from(a));
}

}  // namespace

Result<std::shared_ptr<ProviderHost::EventProvider>> ProviderHost::load_event_provider(
    std::u16string_view ns, const EventProviderRegistration& reg) {
  std::u16string key = ProviderKey(ns, reg.provider);
  if (auto it = mEventProviders.find(key); it != mEventProviders.end()) return it->second;
  auto entry = std::make_shared<EventProvider>();
  entry->name = reg.provider;
  com_ptr<IWbemServices> services;
  if (mBridge.connect) {
    HRESULT hr = mBridge.connect(ns, services.put());
    if (FAILED(hr)) return MakeError(hr, "could not connect the provider to its namespace");
  }
  auto init = LoadProvider(reg.clsid, ns, services.get(), mInitWait);
  if (!init.ok()) return init.error();
  entry->init = *init;
  com_ptr<IWbemEventProvider> events;
  HRESULT hr = entry->init->QueryInterface(IID_IWbemEventProvider, events.put_void());
  if (FAILED(hr)) return MakeError(WBEM_E_PROVIDER_NOT_CAPABLE, "provider " + ToUtf8(reg.provider) + " is no event provider");
  entry->sink.attach(new ProviderSink(this, std::u16string(ns)));
  hr = events->ProvideEvents(entry->sink.get(), 0);
  if (FAILED(hr)) {
    entry->sink->detach();
    return MakeError(hr, "provider " + ToUtf8(reg.provider) + " refused ProvideEvents");
  }
  mEventProviders.emplace(key, entry);
  return entry;
}

HRESULT ProviderHost::attach_event_providers(std::u16string_view ns, const wql::EventQuery& query, uint64_t id,
                                            const std::vector<uint8_t>& subscriber,
                                            std::vector<std::shared_ptr<EventProvider>>& used, bool& covered) {
  covered = false;
  auto find = [&](std::u16string_view name) { return find_class(ns, name); };
  std::lock_guard lock(mLoadMutex);
  for (const auto& reg : ReadEventProviderRegistrations(*mRepository, ns)) {
    // The provider serves the subscription when one of its queries is for a related event class
    // (and, for instance events, a related target class).
    bool serves = false;
    {
      wql::ClassSchema schema(find);
      for (const auto& text : reg.event_queries) {
        auto q = wql::analyze_event_query(text, schema);
        if (!q.ok()) continue;
        if (!Related(q->event_class, query.event_class, find)) continue;
        if (query.is_instance_event() && !Related(q->target_class, query.target_class, find)) continue;
        serves = true;
        break;
      }
    }
    if (!serves) continue;
    auto provider = load_event_provider(ns, reg);
    if (!provider.ok()) return provider.error().code;
    com_ptr<IWbemEventProviderSecurity> security;
    if (SUCCEEDED((*provider)->init->QueryInterface(IID_IWbemEventProviderSecurity, security.put_void()))) {
      HRESULT hr = security->AccessCheck(u"WQL", query.text.c_str(), static_cast<LONG>(subscriber.size()),
                                         subscriber.empty() ? nullptr : subscriber.data());
      if (FAILED(hr)) return hr;
    }
    com_ptr<IWbemEventProviderQuerySink> querySink;
    if (SUCCEEDED((*provider)->init->QueryInterface(IID_IWbemEventProviderQuerySink, querySink.put_void()))) {
      std::u16string text = query.text;
      querySink->NewQuery(static_cast<ULONG>(id), const_cast<WBEM_WSTR>(u"WQL"), text.data());
    }
    used.push_back(*provider);
    covered = true;
  }
  return WBEM_S_NO_ERROR;
}

void ProviderHost::register_instance_provider(std::u16string ns, std::u16string cls,
                                              std::shared_ptr<InstanceProvider> provider) {
  std::lock_guard lock(mMutex);
  mProviders[ProviderKey(ns, cls)] = std::move(provider);
}

std::shared_ptr<InstanceProvider> ProviderHost::find_provider(std::u16string_view ns, const ClassDef& cls) {
  {
    std::lock_guard lock(mMutex);
    if (auto it = mProviders.find(ProviderKey(ns, cls.name())); it != mProviders.end()) return it->second;
    for (const auto& ancestor : cls.derivation())
      if (auto it = mProviders.find(ProviderKey(ns, ancestor)); it != mProviders.end()) return it->second;
  }
  std::u16string name = cls.provider();
  if (!cls.is_dynamic() || name.empty()) return nullptr;
  return com_instance_provider(ns, name);
}

std::shared_ptr<InstanceProvider> ProviderHost::com_instance_provider(std::u16string_view ns, std::u16string_view name) {
  std::lock_guard lock(mLoadMutex);
  std::u16string key = ProviderKey(ns, name);
  if (auto it = mComInstanceProviders.find(key); it != mComInstanceProviders.end()) return it->second;
  auto fail = [&](const std::string& why) -> std::shared_ptr<InstanceProvider> {
    std::lock_guard l(mMutex);
    mProblems.push_back("instance provider " + ToUtf8(name) + " not loaded: " + why);
    return nullptr;
  };
  auto clsid = FindInstanceProviderClsid(*mRepository, ns, name);
  if (!clsid.ok()) return fail(clsid.error().message);
  com_ptr<IWbemServices> services;
  if (mBridge.connect && FAILED(mBridge.connect(ns, services.put()))) return fail("no services for its namespace");
  auto init = LoadProvider(*clsid, ns, services.get(), mInitWait);
  if (!init.ok()) return fail(init.error().message);
  com_ptr<IWbemServices> provider;
  if (FAILED((*init)->QueryInterface(IID_IWbemServices, provider.put_void()))) return fail("it is no instance provider");
  auto adapter = std::make_shared<ComInstanceProvider>(std::move(provider), mBridge, mInitWait);
  mComInstanceProviders.emplace(key, adapter);
  return adapter;
}

ClassPtr ProviderHost::find_class(std::u16string_view ns, std::u16string_view name) {
  auto cls = mRepository->get_class(ns, name);
  return cls.ok() ? cls.value() : nullptr;
}

bool ProviderHost::serves_instances(const CallContext& call, const ClassDef& cls) {
  return cls.is_dynamic() || find_provider(call.ns, cls) != nullptr;
}

HRESULT ProviderHost::enumerate(const CallContext& call, const ClassDef& cls, bool deep,
                                const std::function<bool(ObjectPtr)>& each) {
  auto provider = find_provider(call.ns, cls);
  if (!provider) return WBEM_E_PROVIDER_LOAD_FAILURE;
  // A provider serving a base class may hand out subclass instances; drop what was not asked.
  return provider->enumerate(call, cls, [&](ObjectPtr obj) {
    if (!obj) return true;
    const ClassDef& got = obj->cls();
    if (!got.derives_from(cls.name()) || (!deep && !EqualsNoCase(got.name(), cls.name()))) return true;
    return each(std::move(obj));
  });
}

HRESULT ProviderHost::get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path,
                                   ObjectPtr& out) {
  out = nullptr;
  auto provider = find_provider(call.ns, cls);
  if (!provider) return WBEM_E_PROVIDER_LOAD_FAILURE;
  return provider->get_instance(call, cls, path, out);
}

HRESULT ProviderHost::put_instance(const CallContext& call, const ClassDef& cls, const Object& instance) {
  auto provider = find_provider(call.ns, cls);
  if (!provider) return WBEM_E_PROVIDER_LOAD_FAILURE;
  return provider->put_instance(call, cls, instance);
}

HRESULT ProviderHost::delete_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path) {
  auto provider = find_provider(call.ns, cls);
  if (!provider) return WBEM_E_PROVIDER_LOAD_FAILURE;
  return provider->delete_instance(call, cls, path);
}

Result<std::vector<ObjectPtr>> ProviderHost::instances_of(std::u16string_view ns, std::u16string_view name) {
  ClassPtr cls = find_class(ns, name);
  if (!cls) return MakeError(WBEM_E_INVALID_CLASS, "no class " + ToUtf8(name) + " in " + ToUtf8(ns));
  CallContext call{std::u16string(ns), 0, nullptr};
  if (!serves_instances(call, *cls)) return mRepository->instances(ns, name, true);
  std::vector<ObjectPtr> out;
  HRESULT hr = enumerate(call, *cls, true, [&](ObjectPtr obj) {
    out.push_back(std::move(obj));
    return true;
  });
  if (FAILED(hr)) return MakeError(hr, "the provider of " + ToUtf8(name) + " failed to enumerate");
  return out;
}

void ProviderHost::on_repository_change(const Repository::Change& change) {
  using events::InstanceChange;
  const ObjectPtr& changed = change.current ? change.current : change.previous;
  if (changed && changed->is_instance()) {
    if (changed->cls().derives_from(u"__FilterToConsumerBinding")) {
      if (change.previous) stop_binding(change.ns, *change.previous);
      if (change.current) start_binding(change.ns, change.current);
    } else if (change.previous &&
               (changed->cls().derives_from(u"__EventFilter") || changed->cls().derives_from(u"__EventConsumer"))) {
      restart_bindings_of(change.ns, *change.previous);
    }
  }
  InstanceChange kind;
  switch (change.kind) {
    case Repository::Change::InstanceCreated: kind = InstanceChange::Creation; break;
    case Repository::Change::InstanceModified: kind = InstanceChange::Modification; break;
    case Repository::Change::InstanceDeleted: kind = InstanceChange::Deletion; break;
    default: return;
  }
  ClassPtr eventClass = find_class(change.ns, events::EventClassName(kind));
  if (!eventClass || !mHub.wanted(change.ns, *eventClass)) return;
  ObjectPtr target = kind == InstanceChange::Deletion ? change.previous : change.current;
  ObjectPtr previous = kind == InstanceChange::Modification ? change.previous : nullptr;
  auto event = events::MakeInstanceEvent(std::move(eventClass), kind, std::move(target), std::move(previous),
                                         events::FileTimeOf(std::chrono::system_clock::now()));
  if (event.ok()) mHub.publish(change.ns, event.value());
}

void ProviderHost::wrap_batch(const std::vector<ObjectPtr>& batch, std::vector<com_ptr<IWbemClassObject>>& objects,
                              std::vector<IWbemClassObject*>& raw) {
  for (const auto& obj : batch) {
    com_ptr<IWbemClassObject> p;
    if (FAILED(mBridge.wrap(obj, p.put())) || !p) continue;
    raw.push_back(p.get());
    objects.push_back(std::move(p));
  }
}

void ProviderHost::note_delivery(const std::string& consumer, HRESULT hr, std::atomic<bool>& failing) {
  if (SUCCEEDED(hr)) {
    failing = false;
  } else if (!failing.exchange(true)) {
    report(consumer + " refused a batch of events (" + platform::HResultHex(hr) +
           "); its later events are still delivered");
  }
}

HRESULT ProviderHost::subscribe(const CallContext& call, std::u16string_view query, IWbemObjectSink* sink,
                                uint64_t& id) {
  id = 0;
  if (!sink) return WBEM_E_INVALID_PARAMETER;
  com_ptr<IWbemObjectSink> keep(sink);
  std::string name = "the subscriber to " + ToUtf8(query);
  auto failing = std::make_shared<std::atomic<bool>>(false);
  // The caller's account is judged; without one given, the caller is this process.
  const std::vector<uint8_t> subscriber = call.caller_sid.empty() ? ProcessAccountSid() : call.caller_sid;
  return open_subscription(
      call.ns, query, name, subscriber,
      [this, keep, name, failing](std::vector<ObjectPtr>& batch) {
        std::vector<com_ptr<IWbemClassObject>> objects;
        std::vector<IWbemClassObject*> raw;
        wrap_batch(batch, objects, raw);
        if (!raw.empty()) note_delivery(name, keep->Indicate(static_cast<LONG>(raw.size()), raw.data()), *failing);
      },
      sink, id);
}

HRESULT ProviderHost::open_subscription(std::u16string_view ns, std::u16string_view query, std::string name,
                                        const std::vector<uint8_t>& subscriber, events::EventConsumer consumer,
                                        IWbemObjectSink* sink, uint64_t& id) {
  id = 0;
  try {
    wql::ClassSchema schema([&](std::u16string_view n) { return find_class(ns, n); });
    auto parsed = wql::analyze_event_query(query, schema);
    if (!parsed.ok()) return parsed.code();
    auto analysed = std::make_shared<wql::EventQuery>(std::move(parsed).value());
    HRESULT hr = WBEM_S_NO_ERROR;

    auto sub = std::make_shared<Subscription>();
    sub->sink = sink;
    uint64_t newId;
    {
      std::lock_guard lock(mMutex);
      newId = mNextId++;
    }
    bool covered = false;
    std::u16string polled;
    hr = attach_event_providers(ns, *analysed, newId, subscriber, sub->providers, covered);
    if (SUCCEEDED(hr) && analysed->is_instance_event()) {
      ClassPtr target = find_class(ns, analysed->target_class);
      CallContext call{std::u16string(ns), 0, nullptr};
      if (!target) {
        hr = WBEM_E_INVALID_CLASS;
      } else if (covered) {
        // An event provider reports these changes; WITHIN asks for nothing more.
      } else if (analysed->within) {
        auto period = std::chrono::milliseconds(static_cast<int64_t>(*analysed->within * 1000.0));
        polled = target->name();
        sub->poll_token = mPoller.add(std::u16string(ns), polled, period);
      } else if (serves_instances(call, *target)) {
        // Nothing reports changes of a provider's instances unless it is polled.
        hr = WBEM_E_INVALID_QUERY;
      }
      // Static instances: the repository reports their changes as they happen.
    }
    if (FAILED(hr)) {
      cancel_provider_queries(*sub, newId);
      return hr;
    }
    sub->hub_id = mHub.subscribe(std::u16string(ns), analysed, std::move(name), std::move(consumer), std::move(polled));
    std::lock_guard lock(mMutex);
    id = newId;
    mSubscriptions.emplace(id, std::move(sub));
    return WBEM_S_NO_ERROR;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  }
}

void ProviderHost::cancel_provider_queries(Subscription& sub, uint64_t id) {
  for (const auto& provider : sub.providers) {
    com_ptr<IWbemEventProviderQuerySink> querySink;
    if (SUCCEEDED(provider->init->QueryInterface(IID_IWbemEventProviderQuerySink, querySink.put_void())))
      querySink->CancelQuery(static_cast<ULONG>(id));
  }
  sub.providers.clear();
}

void ProviderHost::unsubscribe(uint64_t id) {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(mMutex);
    auto it = mSubscriptions.find(id);
    if (it == mSubscriptions.end()) return;
    sub = std::move(it->second);
    mSubscriptions.erase(it);
  }
  if (sub->poll_token) mPoller.remove(sub->poll_token);
  mHub.unsubscribe(sub->hub_id);
  cancel_provider_queries(*sub, id);
  if (sub->sink) sub->sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
}

}  // namespace wbem::providers
