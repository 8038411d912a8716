// A class is served by the provider registered for it or its nearest ancestor, else by the
// COM provider its [provider] qualifier names, loaded once and kept. A provider that cannot be
// loaded is recorded among the host's problems, and its class is then served by none.
#include "wbem/providers/provider_registry.h"

#include "wbem/object/names.h"
#include "wbem/providers/com_instance_provider.h"

namespace wbem::providers {

// Key of the registered, COM instance and consumer provider tables. Both parts are folded, so
// "ROOT" and "root" reach the same entry.
std::u16string ProviderKey(std::u16string_view ns, std::u16string_view name) {
  return FoldCase(ns) + u":" + FoldCase(name);
}

// Appends the objects that could be wrapped and skips the others, so `raw` may be shorter than the
// batch. Each pointer in `raw` is valid only as long as its owner in `objects`.
void WrapBatch(const ComBridge& bridge, const std::vector<ObjectPtr>& batch,
               std::vector<com_ptr<IWbemClassObject>>& objects, std::vector<IWbemClassObject*>& raw) {
  for (const auto& obj : batch) {
    com_ptr<IWbemClassObject> p;
    if (FAILED(bridge.wrap(obj, p.put())) || !p) continue;
    // Taken before the move below, which leaves `p` empty.
    raw.push_back(p.get());
    objects.push_back(std::move(p));
  }
}

// Tells whether `path` names this instance. Only the keys given in the path are compared; a key
// the class does not have means no match.
bool HasKeys(const Object& instance, const ObjectPath& path) {
  if (path.is_singleton()) return instance.cls().is_singleton();
  for (const KeyBinding& key : path.keys()) {
    auto i = instance.cls().find_property(key.name);
    if (!i) return false;
    const PropertyDef& p = instance.cls().properties()[*i];
    // The path's value can have another type than the property, so each is formatted by its own
    // type and the texts are compared, ignoring case.
    if (!EqualsNoCase(FormatKeyValue(p.type, instance.value(*i)), FormatKeyValue(key.value.type, key.value.value)))
      return false;
  }
  // A path with no keys that is not a singleton path would pass the loop untested; it must match
  // nothing.
  return !path.keys().empty();
}

// Fallback for providers without a lookup of their own: enumerates the class and returns false
// from the callback at the first match to end the walk. A missing instance therefore costs a full
// enumeration.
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
  // Checked before `out`, so that a provider's failure is not mistaken for a missing instance.
  if (FAILED(hr)) return hr;
  return out ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND;
}

ProviderRegistry::ProviderRegistry(std::shared_ptr<Repository> repository, const ComBridge& bridge,
                                   ProblemLog& problems)
    : mRepository(std::move(repository)), mBridge(bridge), mProblems(problems) {}

void ProviderRegistry::register_instance_provider(std::u16string ns, std::u16string cls,
                                                  std::shared_ptr<InstanceProvider> provider) {
  std::lock_guard lock(mMutex);
  mProviders[ProviderKey(ns, cls)] = std::move(provider);
}

// Empties only the tables of loaded COM providers; those in mProviders stay registered.
void ProviderRegistry::release_all() {
  (void)mConsumerProviders.take();
  (void)mComInstanceProviders.take();
}

// Without a connect function this succeeds with a null pointer, and the provider is then loaded
// with no services. `unconnected` is the error text used when connecting fails.
Result<com_ptr<IWbemServices>> ProviderRegistry::services_for(std::u16string_view ns, const std::string& unconnected) {
  com_ptr<IWbemServices> services;
  if (mBridge.connect) {
    HRESULT hr = mBridge.connect(ns, services.put());
    if (FAILED(hr)) return MakeError(hr, unconnected);
  }
  return services;
}

// A registered provider, even an ancestor's, wins over the class's own [provider] qualifier. The
// lock covers only the table lookup and ends before a COM provider is loaded, since loading may
// call back into this registry.
std::shared_ptr<InstanceProvider> ProviderRegistry::find_provider(std::u16string_view ns, const ClassDef& cls) {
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

std::shared_ptr<InstanceProvider> ProviderRegistry::com_instance_provider(std::u16string_view ns,
                                                                          std::u16string_view name) {
  // Keyed by provider name, not class: two classes of one namespace that name the same provider
  // share one instance, while another namespace loads its own.
  auto loaded = mComInstanceProviders.get(ProviderKey(ns, name), [&]() -> Result<std::shared_ptr<InstanceProvider>> {
    auto clsid = FindInstanceProviderClsid(*mRepository, ns, name);
    if (!clsid.ok()) return clsid.error();
    auto services = services_for(ns, "no services for its namespace");
    if (!services.ok()) return services.error();
    auto init = LoadProvider(*clsid, ns, services->get(), init_wait());
    if (!init.ok()) return init.error();
    com_ptr<IWbemServices> provider;
    if (FAILED((*init)->QueryInterface(IID_IWbemServices, provider.put_void())))
      return MakeError(WBEM_E_PROVIDER_NOT_CAPABLE, "it is no instance provider");
    return std::shared_ptr<InstanceProvider>(
        std::make_shared<ComInstanceProvider>(std::move(provider), mBridge, init_wait()));
  });
  if (loaded.ok()) return *loaded;
  // record, not report: the line shows up in problems() without a call to the reporter. The null
  // result becomes WBEM_E_PROVIDER_LOAD_FAILURE in the instance calls.
  mProblems.record("instance provider " + ToUtf8(name) + " not loaded: " + loaded.error().message);
  return nullptr;
}

// The first registration that lists the consumer's class or a base of it decides. If its provider
// fails to load, that error is returned and later registrations are not tried.
Result<com_ptr<IWbemEventConsumerProvider>> ProviderRegistry::consumer_provider_for(std::u16string_view ns,
                                                                                     const ClassDef& consumer) {
  std::vector<std::string> problems;
  for (const auto& reg : ReadConsumerProviderRegistrations(*mRepository, ns, &problems)) {
    bool serves = false;
    for (const auto& name : reg.consumer_classes) serves = serves || consumer.derives_from(name);
    if (!serves) continue;
    return mConsumerProviders.get(ProviderKey(ns, reg.provider), [&]() -> Result<com_ptr<IWbemEventConsumerProvider>> {
      auto services = services_for(ns, "could not connect consumer provider " + ToUtf8(reg.provider));
      if (!services.ok()) return services.error();
      auto init = LoadProvider(reg.clsid, ns, services->get(), init_wait());
      if (!init.ok())
        return MakeError(init.error().code, "consumer provider " + ToUtf8(reg.provider) + ": " + init.error().message);
      com_ptr<IWbemEventConsumerProvider> provider;
      if (FAILED((*init)->QueryInterface(IID_IWbemEventConsumerProvider, provider.put_void())))
        return MakeError(WBEM_E_PROVIDER_NOT_CAPABLE, ToUtf8(reg.provider) + " is no event consumer provider");
      return provider;
    });
  }
  // Only the first registration problem is added to the message, as a hint why no provider was
  // found.
  std::string why = problems.empty() ? "" : " (" + problems.front() + ")";
  return MakeError(WBEM_E_NOT_FOUND, "no consumer provider serves class " + ToUtf8(consumer.name()) + why);
}

// Any repository error, not just a missing class, comes back as null.
ClassPtr ProviderRegistry::find_class(std::u16string_view ns, std::u16string_view name) {
  auto cls = mRepository->get_class(ns, name);
  return cls.ok() ? cls.value() : nullptr;
}

// A dynamic class counts as served even if its provider cannot be loaded, so callers get a load
// failure instead of falling back on the repository. Testing is_dynamic first also means that this
// check never loads a COM provider.
bool ProviderRegistry::serves_instances(const CallContext& call, const ClassDef& cls) {
  return cls.is_dynamic() || find_provider(call.ns, cls) != nullptr;
}

HRESULT ProviderRegistry::enumerate(const CallContext& call, const ClassDef& cls, bool deep,
                                    const std::function<bool(ObjectPtr)>& each) {
  auto provider = find_provider(call.ns, cls);
  if (!provider) return WBEM_E_PROVIDER_LOAD_FAILURE;
  // A provider serving a base class may hand out subclass instances; drop what was not asked.
  return provider->enumerate(call, cls, [&](ObjectPtr obj) {
    if (!obj) return true;
    const ClassDef& got = obj->cls();
    // Returning true skips the object and goes on. If a provider for A hands out an A and an
    // instance of its subclass B, a shallow request for A passes on the first only, a deep one
    // both, and a request for B just the second.
    if (!got.derives_from(cls.name()) || (!deep && !EqualsNoCase(got.name(), cls.name()))) return true;
    return each(std::move(obj));
  });
}

HRESULT ProviderRegistry::get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path,
                                       ObjectPtr& out) {
  // Cleared first, so the caller sees null when no provider is found.
  out = nullptr;
  auto provider = find_provider(call.ns, cls);
  if (!provider) return WBEM_E_PROVIDER_LOAD_FAILURE;
  return provider->get_instance(call, cls, path, out);
}

// The provider found may be registered for an ancestor, so `cls` is passed along to tell it which
// class is meant.
HRESULT ProviderRegistry::put_instance(const CallContext& call, const ClassDef& cls, const Object& instance) {
  auto provider = find_provider(call.ns, cls);
  if (!provider) return WBEM_E_PROVIDER_LOAD_FAILURE;
  return provider->put_instance(call, cls, instance);
}

HRESULT ProviderRegistry::delete_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path) {
  auto provider = find_provider(call.ns, cls);
  if (!provider) return WBEM_E_PROVIDER_LOAD_FAILURE;
  return provider->delete_instance(call, cls, path);
}

// Reads a class from wherever its instances live, subclasses included: the repository for a static
// class, otherwise its provider. The poller gets its instances here.
Result<std::vector<ObjectPtr>> ProviderRegistry::instances_of(std::u16string_view ns, std::u16string_view name) {
  ClassPtr cls = find_class(ns, name);
  if (!cls) return MakeError(WBEM_E_INVALID_CLASS, "no class " + ToUtf8(name) + " in " + ToUtf8(ns));
  CallContext call{std::u16string(ns), 0, nullptr};
  if (!serves_instances(call, *cls)) return mRepository->instances(ns, name, true);
  std::vector<ObjectPtr> out;
  HRESULT hr = enumerate(call, *cls, true, [&](ObjectPtr obj) {
    out.push_back(std::move(obj));
    return true;
  });
  // Objects collected before the failure are dropped, so a partial list is never returned as the
  // full one.
  if (FAILED(hr)) return MakeError(hr, "the provider of " + ToUtf8(name) + " failed to enumerate");
  return out;
}

}  // namespace wbem::providers
