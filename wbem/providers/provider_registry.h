// The providers of instances and consumers: instance providers registered from C++ (the host's
// own classes), and COM providers found through the repository's registrations and loaded once
// each. What the services call for a class served by a provider ends here.
#pragma once

#include <wbemcli.h>
#include <wbemprov.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wbem/providers/com_provider.h"
#include "wbem/providers/load_once.h"
#include "wbem/providers/problem_log.h"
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

// The batch as class objects (`raw` borrows from `objects`); objects that cannot be wrapped are
// left out.
void WrapBatch(const ComBridge& bridge, const std::vector<ObjectPtr>& batch,
               std::vector<com_ptr<IWbemClassObject>>& objects, std::vector<IWbemClassObject*>& raw);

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

// "ns:name", folded: the key of a provider or class in the tables below.
std::u16string ProviderKey(std::u16string_view ns, std::u16string_view name);

// Its lock guards the table of C++ providers only and is never held while a provider runs or
// loads; loads go through LoadOnce. The lowest unit of the provider host: it calls no other.
class ProviderRegistry {
 public:
  ProviderRegistry(std::shared_ptr<Repository> repository, const ComBridge& bridge, ProblemLog& problems);

  void register_instance_provider(std::u16string ns, std::u16string cls, std::shared_ptr<InstanceProvider> provider);
  void set_init_wait(std::chrono::milliseconds wait) { mInitWait = wait; }

  ClassPtr find_class(std::u16string_view ns, std::u16string_view name);
  bool serves_instances(const CallContext& call, const ClassDef& cls);
  HRESULT enumerate(const CallContext& call, const ClassDef& cls, bool deep,
                    const std::function<bool(ObjectPtr)>& each);
  HRESULT get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path, ObjectPtr& out);
  HRESULT put_instance(const CallContext& call, const ClassDef& cls, const Object& instance);
  HRESULT delete_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path);
  // Every instance of the class, from its provider or the repository.
  Result<std::vector<ObjectPtr>> instances_of(std::u16string_view ns, std::u16string_view cls);

  // The services a COM provider of `ns` gets in Initialize (null when the bridge makes none);
  // `unconnected` is the message when they cannot be made.
  Result<com_ptr<IWbemServices>> services_for(std::u16string_view ns, const std::string& unconnected);
  // How long a COM provider may take to report its initialisation status.
  std::chrono::milliseconds init_wait() const { return mInitWait.load(); }
  // The consumer provider that lists the consumer's class in ConsumerClassNames, loaded once.
  Result<com_ptr<IWbemEventConsumerProvider>> consumer_provider_for(std::u16string_view ns, const ClassDef& consumer);

  // Drops every loaded provider (the host is going).
  void release_all();

 private:
  // The C++ provider registered for the class (or an ancestor), else the COM instance provider
  // its provider qualifier names; null when there is none.
  std::shared_ptr<InstanceProvider> find_provider(std::u16string_view ns, const ClassDef& cls);
  std::shared_ptr<InstanceProvider> com_instance_provider(std::u16string_view ns, std::u16string_view name);

  std::shared_ptr<Repository> mRepository;
  const ComBridge& mBridge;
  ProblemLog& mProblems;
  std::atomic<std::chrono::milliseconds> mInitWait{std::chrono::milliseconds(30000)};

  std::mutex mMutex;
  std::map<std::u16string, std::shared_ptr<InstanceProvider>> mProviders;  // folded "ns:class", mMutex
  LoadOnce<std::shared_ptr<InstanceProvider>> mComInstanceProviders;       // folded "ns:name"
  LoadOnce<com_ptr<IWbemEventConsumerProvider>> mConsumerProviders;        // folded "ns:name"
};

}  // namespace wbem::providers
