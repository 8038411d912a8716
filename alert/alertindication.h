// The alert-indication composer: fills every property an alert indication has in common
// into a freshly spawned instance, so that its caller only adds what is particular to it.
#pragma once

#include <objbase.h>
#include <wbemcli.h>
#include <windows.h>

#include <string>

#include "wmi/wide_string.h"
#include "wmi/wmi_property.h"
#include "wmi/wmi_query.h"

// Where a new GUID comes from; CoCreateGuid unless a test says otherwise.
typedef HRESULT (*GuidSource)(GUID* guid);

// Fills `text` with a new GUID in braced registry form. A failure of the GUID source is
// returned with `text` unchanged; a nil GUID is a success that leaves `text` unchanged.
HRESULT MakeIndicationIdentifier(CWideString& text, GuidSource createGuid = CoCreateGuid);

// Writes ProviderName, EventID, IndicationIdentifier, IndicationTime, the host descriptors,
// the system identity, the provider version and the error metadata of (providerName,
// eventId), in that order. Stops at the first failing step and returns its result; the
// properties written before it stay, and the caller then discards the instance. On success
// returns the result of the error-metadata step. Never throws.
HRESULT FillAlertIndication(IWbemClassObject* indication, LPCWSTR providerName, LPCWSTR eventId);
