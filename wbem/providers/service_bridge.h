// Wires the provider host into a running service: objects cross into COM as the service's own
// class objects, COM providers are initialised with the service's IWbemServices of their
// namespace, and the host becomes the service's provider dispatch.
#pragma once

#include <memory>

#include "wbem/providers/provider_host.h"
#include "wbem/service/service.h"

namespace wbem::providers {

// The service is held weakly: it owns the host, not the other way round.
ComBridge ServiceBridge(std::weak_ptr<Service> service);

// A provider host over the service's repository, installed as its dispatch.
std::shared_ptr<ProviderHost> InstallProviderHost(Service& service, events::DeliveryLimits limits = {});

}  // namespace wbem::providers
