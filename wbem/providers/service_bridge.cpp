// The bridge holds the service weakly: a provider that connects after the service has gone
// gets WBEM_E_SHUTTING_DOWN, never a dangling service.
#include "wbem/providers/service_bridge.h"

#include "wbem/service/class_object.h"

namespace wbem::providers {

ComBridge ServiceBridge(std::weak_ptr<Service> service) {
  ComBridge bridge;
  bridge.wrap = [](const ObjectPtr& object, IWbemClassObject** out) { return MakeClassObject(object, out); };
  bridge.unwrap = [](IWbemClassObject* object) { return ObjectOf(object); };
  bridge.connect = [service = std::move(service)](std::u16string_view ns, IWbemServices** out) -> HRESULT {
    auto s = service.lock();
    if (!s) return WBEM_E_SHUTTING_DOWN;
    return s->connect(ns, out);
  };
  return bridge;
}

std::shared_ptr<ProviderHost> InstallProviderHost(Service& service, events::DeliveryLimits limits) {
  auto host = std::make_shared<ProviderHost>(service.repository_ptr(), ServiceBridge(service.weak_from_this()), limits);
  service.set_dispatch(host);
  return host;
}

}  // namespace wbem::providers
