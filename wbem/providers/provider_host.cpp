// The provider host.
#include "wbem/providers/provider_host.h"

#include <holders.h>
#include <objbase.h>

#include "wbem/events/event_objects.h"
#include "wbem/object/names.h"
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

struct ProviderHost::Subscription {
  uint64_t hub_id = 0;
  uint64_t poll_token = 0;
  com_ptr<IWbemObjectSink> sink;
};

ProviderHost::ProviderHost(std::shared_ptr<Repository> repository, ComBridge bridge, events::DeliveryLimits limits)
    : mRepository(std::move(repository)),
      mBridge(std::move(bridge)),
      mHub(limits, ComThread()),
      mPoller(mHub, {[this](std::u16string_view ns, std::u16string_view cls) { return find_class(ns, cls); },
                     [this](std::u16string_view ns, std::u16string_view cls) { return instances_of(ns, cls); }}) {
  mObserver = mRepository->add_observer([this](const Repository::Change& c) { on_repository_change(c); });
}

ProviderHost::~ProviderHost() {
  mRepository->remove_observer(mObserver);
  mPoller.stop();
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mMutex);
    for (const auto& [id, sub] : mSubscriptions) ids.push_back(id);
  }
  for (uint64_t id : ids) unsubscribe(id);
  mHub.clear();
}

void ProviderHost::register_instance_provider(std::u16string ns, std::u16string cls,
                                              std::shared_ptr<InstanceProvider> provider) {
  std::lock_guard lock(mMutex);
  mProviders[ProviderKey(ns, cls)] = std::move(provider);
}

std::shared_ptr<InstanceProvider> ProviderHost::find_provider(std::u16string_view ns, const ClassDef& cls) const {
  std::lock_guard lock(mMutex);
  if (auto it = mProviders.find(ProviderKey(ns, cls.name())); it != mProviders.end()) return it->second;
  for (const auto& ancestor : cls.derivation())
    if (auto it = mProviders.find(ProviderKey(ns, ancestor)); it != mProviders.end()) return it->second;
  return nullptr;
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
  if (!cls) return Fail(WBEM_E_INVALID_CLASS, "no class " + ToUtf8(name) + " in " + ToUtf8(ns));
  CallContext call{std::u16string(ns), 0, nullptr};
  if (!serves_instances(call, *cls)) return mRepository->instances(ns, name, true);
  std::vector<ObjectPtr> out;
  HRESULT hr = enumerate(call, *cls, true, [&](ObjectPtr obj) {
    out.push_back(std::move(obj));
    return true;
  });
  if (FAILED(hr)) return Fail(hr, "the provider of " + ToUtf8(name) + " failed to enumerate");
  return out;
}

void ProviderHost::on_repository_change(const Repository::Change& change) {
  using events::InstanceChange;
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
  events::ClassLookup classes = [&](std::u16string_view name) { return find_class(change.ns, name); };
  auto event = events::MakeInstanceEvent(classes, kind, std::move(target), std::move(previous),
                                         events::FileTimeOf(std::chrono::system_clock::now()));
  if (event.ok()) mHub.publish(change.ns, event.value());
}

void ProviderHost::deliver(IWbemObjectSink* sink, std::vector<ObjectPtr>& batch) {
  std::vector<com_ptr<IWbemClassObject>> objects;
  std::vector<IWbemClassObject*> raw;
  for (const auto& obj : batch) {
    com_ptr<IWbemClassObject> p;
    if (FAILED(mBridge.wrap(obj, p.put())) || !p) continue;
    raw.push_back(p.get());
    objects.push_back(std::move(p));
  }
  if (!raw.empty()) sink->Indicate(static_cast<LONG>(raw.size()), raw.data());
}

HRESULT ProviderHost::subscribe(const CallContext& call, std::u16string_view query, IWbemObjectSink* sink,
                                uint64_t& id) {
  id = 0;
  if (!sink) return WBEM_E_INVALID_PARAMETER;
  try {
    wql::ClassSchema schema([&](std::u16string_view name) { return find_class(call.ns, name); });
    auto analysed = std::make_shared<wql::EventQuery>();
    wql::QueryError error;
    HRESULT hr = wql::analyze_event_query(query, schema, *analysed, error);
    if (FAILED(hr)) return hr;

    auto sub = std::make_shared<Subscription>();
    sub->sink = sink;
    if (analysed->is_instance_event()) {
      ClassPtr target = find_class(call.ns, analysed->target_class);
      if (!target) return WBEM_E_INVALID_CLASS;
      if (analysed->within) {
        auto period = std::chrono::milliseconds(static_cast<int64_t>(*analysed->within * 1000.0));
        sub->poll_token = mPoller.add(call.ns, target->name(), period);
      } else if (serves_instances(call, *target)) {
        // Nothing reports changes of a provider's instances unless it is polled.
        return WBEM_E_INVALID_QUERY;
      }
      // Static instances: the repository reports their changes as they happen.
    }
    com_ptr<IWbemObjectSink> keep(sink);
    sub->hub_id = mHub.subscribe(call.ns, analysed, "sink of " + ToUtf8(query),
                                 [this, keep](std::vector<ObjectPtr>& batch) { deliver(keep.get(), batch); });
    std::lock_guard lock(mMutex);
    id = mNextId++;
    mSubscriptions.emplace(id, std::move(sub));
    return WBEM_S_NO_ERROR;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  }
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
  sub->sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
}

}  // namespace wbem::providers
