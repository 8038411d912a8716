// How the services reach providers. The provider host implements ProviderDispatch and the
// service holds one; without it, classes served by providers are unavailable and
// notification queries are not supported. Calls come on the service's threads, several at once.
#pragma once

#include <wbemcli.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wbem/object/class_def.h"
#include "wbem/object/object.h"
#include "wbem/path/object_path.h"

namespace wbem {

// One client call.
struct CallContext {
  std::u16string ns;                // the namespace's stored spelling, e.g. u"root\\CIMV2"
  LONG flags = 0;                   // the caller's flags
  IWbemContext* context = nullptr;  // may be null; borrowed for the call
  // The SID of the caller's account, as event providers' AccessCheck takes it; empty: the
  // caller is this process's own account.
  std::vector<uint8_t> caller_sid{};
};

class ProviderDispatch {
 public:
  virtual ~ProviderDispatch() = default;

  // True when instances of `cls` come from a provider (a `dynamic` class with
  // provider("Name"), or one an __InstanceProviderRegistration names). The others are
  // served from the repository.
  virtual bool serves_instances(const CallContext& call, const ClassDef& cls) = 0;

  // Instances of `cls` (and, when deep, of the subclasses the provider serves), each typed by
  // its class; `each` returning false stops. ExecQuery filters them itself, so a provider
  // may give more than a query selects.
  virtual HRESULT enumerate(const CallContext& call, const ClassDef& cls, bool deep,
                            const std::function<bool(ObjectPtr)>& each) = 0;
  // GetObject of an instance path already bound to the class (keys named and typed).
  // WBEM_E_NOT_FOUND when there is no such instance.
  virtual HRESULT get_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path,
                               ObjectPtr& out) = 0;
  // WBEM_E_PROVIDER_NOT_CAPABLE when the provider does not support them.
  virtual HRESULT put_instance(const CallContext& call, const ClassDef& cls, const Object& instance) = 0;
  virtual HRESULT delete_instance(const CallContext& call, const ClassDef& cls, const ObjectPath& path) = 0;

  // ExecNotificationQuery(Async): analyses `query` (WQL as given), starts what produces its
  // events and delivers each matching event to `sink` with Indicate, on its own threads.
  // A bad query fails here (WBEM_E_INVALID_QUERY, WBEM_E_INVALID_CLASS,
  // WBEM_E_NOT_EVENT_CLASS ...). `id` names the subscription.
  virtual HRESULT subscribe(const CallContext& call, std::u16string_view query, IWbemObjectSink* sink,
                            uint64_t& id) = 0;
  // After it returns no further Indicate reaches that sink; the dispatcher then calls
  // SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr) on it.
  virtual void unsubscribe(uint64_t id) = 0;
};

}  // namespace wbem
