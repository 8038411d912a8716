// The module's view of WMI: the platform headers it takes the WMI interfaces from, and the
// fixed settings with which it calls them. The module reaches WMI only through these
// interfaces; the locator comes from CoCreateInstance, never from a service header.
//
// Operations the module calls: CoCreateInstance of CLSID_WbemAdministrativeLocator,
// IWbemLocator::ConnectServer, IWbemServices::ExecQuery and GetObject,
// IEnumWbemClassObject::Next, IWbemClassObject::Get, Put and SpawnInstance,
// IWbemObjectSink::Indicate and SetStatus, IWbemProviderInitSink::SetStatus, and
// CoCreateInstance of CLSID_WbemQuery. Methods WMI calls on the module:
// IWbemProviderInit::Initialize, IWbemEventConsumerProvider::FindConsumer,
// IWbemUnboundObjectSink::IndicateToConsumer, IWbemEventProvider::ProvideEvents and
// IWbemEventProviderSecurity::AccessCheck.
#pragma once

#include <cwchar>
#include <string>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>
#include <wbemprov.h>

#include <holders.h>

// Semi-synchronous, forward-only queries: WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY.
constexpr LONG WMI_QUERY_FLAGS = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;
// Each IEnumWbemClassObject::Next waits at most this long, so a stalled provider delays a
// query but cannot hang it.
constexpr LONG WMI_NEXT_TIMEOUT_MS = 30000;
// Objects asked for by each IEnumWbemClassObject::Next.
constexpr ULONG WMI_NEXT_BATCH_SIZE = 10;

// The status codes the module relies on, with the numbers it relies on.
static_assert(WBEM_S_NO_ERROR == 0 && WBEM_S_INITIALIZED == 0 && WBEM_S_FALSE == 1);
static_assert(WBEM_S_TIMEDOUT == 0x40004);
static_assert(WBEM_E_FAILED == (LONG)0x80041001 && WBEM_E_NOT_FOUND == (LONG)0x80041002);
static_assert(WBEM_E_OUT_OF_MEMORY == (LONG)0x80041006 && WBEM_E_INVALID_PARAMETER == (LONG)0x80041008);
static_assert(WBEM_E_NOT_SUPPORTED == (LONG)0x8004100C);
static_assert(WMI_QUERY_FLAGS == 48);
