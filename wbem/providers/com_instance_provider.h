// A COM instance provider (registered with __Win32Provider and __InstanceProviderRegistration,
// serving a class marked [dynamic, provider("Name")]) seen as an InstanceProvider: the
// provider's IWbemServices asynchronous methods are called with a sink that collects the
// objects until SetStatus completes the call.
#pragma once

#include <holders.h>
#include <wbemcli.h>

#include <chrono>

#include "wbem/providers/provider_registry.h"

namespace wbem::providers {

class ComInstanceProvider : public InstanceProvider {
 public:
  // `completionWait`: how long a call may take to complete before it counts as failed.
  ComInstanceProvider(com_ptr<IWbemServices> provider, ComBridge bridge, std::chrono::milliseconds completionWait);

  HRESULT enumerate(const CallContext& call, const ClassDef& cls, const std::function<bool(ObjectPtr)>& each) override;
  HRESULT get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path, ObjectPtr& out) override;
  HRESULT put_instance(const CallContext& call, const ClassDef& cls, const Object& instance) override;
  HRESULT delete_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path) override;

 private:
  com_ptr<IWbemServices> mProvider;
  ComBridge mBridge;
  std::chrono::milliseconds mWait;
};

// The instance provider named `name` in `ns`: its __Win32Provider must exist and an
// __InstanceProviderRegistration must refer to it. WBEM_E_PROVIDER_LOAD_FAILURE otherwise.
Result<CLSID> FindInstanceProviderClsid(Repository& repo, std::u16string_view ns, std::u16string_view name);

}  // namespace wbem::providers
