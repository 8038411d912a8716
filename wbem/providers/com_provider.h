// COM providers: the registrations WMI keeps for them (__Win32Provider with its CLSID,
// __EventProviderRegistration with the event queries it serves), loading one in-process with
// CoCreateInstance, and IWbemProviderInit::Initialize with an init sink whose status decides
// whether the provider counts as initialised.
#pragma once

#include <holders.h>
#include <wbemprov.h>

#include <chrono>
#include <string>
#include <vector>

#include "wbem/object/object.h"
#include "wbem/repository/repository.h"

namespace wbem::providers {

struct EventProviderRegistration {
  std::u16string provider;                 // __Win32Provider.Name
  CLSID clsid{};
  std::vector<std::u16string> event_queries;  // EventQueryList
};

struct ConsumerProviderRegistration {
  std::u16string provider;
  CLSID clsid{};
  std::vector<std::u16string> consumer_classes;  // ConsumerClassNames
};

// The provider an instance of `__Win32Provider` names by reference (`Provider = $P`): its Name and
// CLSID. Fails with a message when the reference, the instance or the CLSID is bad.
Result<std::pair<std::u16string, CLSID>> ResolveProvider(Repository& repo, std::u16string_view ns,
                                                         std::u16string_view providerRef);

std::vector<ConsumerProviderRegistration> ReadConsumerProviderRegistrations(
    Repository& repo, std::u16string_view ns, std::vector<std::string>* problems = nullptr);

// The event provider registrations of a namespace whose __Win32Provider has a readable CLSID.
// Registrations that name no provider or a provider without a valid CLSID are left out and
// reported in `problems`.
std::vector<EventProviderRegistration> ReadEventProviderRegistrations(Repository& repo, std::u16string_view ns,
                                                                      std::vector<std::string>* problems = nullptr);

// Creates the provider in-process and initialises it. Fails with CoCreateInstance's error, with
// Initialize's, with the status the provider reports to the init sink (when it is a failure),
// or with WBEM_E_PROVIDER_LOAD_FAILURE when no status arrives within `initWait`.
Result<com_ptr<IWbemProviderInit>> LoadProvider(const CLSID& clsid, std::u16string_view ns, IWbemServices* services,
                                                std::chrono::milliseconds initWait);

}  // namespace wbem::providers
