// What an alert says about its host and its provider: operating system, network addresses
// and provider version. Every value is read afresh on each call.
#pragma once

#include <iphlpapi.h>
#include <wbemcli.h>
#include <windows.h>

#include <string>

#include "wmi/wide_string.h"
#include "wmi/wmi_property.h"
#include "wmi/wmi_query.h"

// The CIM operating-system type for a Windows major.minor version (18, "Windows NT", for
// every version without an entry of its own).
LONG OSTypeForVersion(DWORD majorVersion, DWORD minorVersion);

// Writes OSVersion ("major.minor.build") and OSType.
HRESULT FillOperatingSystem(IWbemClassObject* indication);

// Appends, in list order, the text form of every unicast address of the adapters that are up
// and of Ethernet type. Addresses that cannot be converted are passed over. Needs Winsock.
void AppendRunningEthernetAddresses(const IP_ADAPTER_ADDRESSES* adapters, CWideStringList& addresses);

// Writes NetworkAddresses, always as an array, empty when no adapter qualifies or the adapter
// enumeration fails. Fails with WBEM_E_NOT_SUPPORTED when Winsock cannot be started and with
// WBEM_E_FAILED when the adapter buffer cannot be allocated.
HRESULT FillNetworkAddresses(IWbemClassObject* indication);

// Writes ProviderVersion ("major.minor.revision.build") from the first QX_SoftwareIdentity
// that names "qxwmiver.dll" and carries all four numbers. No such identity is no failure; a
// failed write is WBEM_E_FAILED.
HRESULT FillProviderVersion(IWbemClassObject* indication);
