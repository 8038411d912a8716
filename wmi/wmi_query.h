// Running WQL queries and fetching objects by path. Stateless: every call creates its own
// locator and connection and releases everything before it returns.
#pragma once

#include <vector>

#include "wmi/wide_string.h"
#include "wmi/wmi_platform.h"

// Result list: the objects of a query, in the order the enumerator returned them. The list
// owns one reference to each.
typedef std::vector<com_ptr<IWbemClassObject>> CWmiObjectList;

// Runs the WQL query `pszQuery` in namespace `pszNamespace` (e.g. "root\CIMv2") and puts
// every object it returns into `results`, which is emptied first.
//
// The query is upper-cased in place (a-z only) before it is sent, so a caller passing its
// own buffer finds it upper-cased afterwards; pass a copy of constant text.
//
// Connection and query failures are not reported: they leave the list empty (or holding
// the rows that came before the failure) and the result is WBEM_S_NO_ERROR, so callers
// judge a query by its rows. The exceptions: WBEM_S_TIMEDOUT when an enumeration step
// timed out (the rows returned so far stay), WBEM_E_INVALID_PARAMETER for a null
// namespace or query, and WBEM_E_OUT_OF_MEMORY when the list could not grow (the list is
// then left empty rather than holding a misleading part of the result).
HRESULT ExecWmiQuery(LPCWSTR pszNamespace, LPWSTR pszQuery, CWmiObjectList& results) noexcept;

// Fetches the object with WMI object path `pszPath` (or the class definition of a class
// name) from namespace `pszNamespace` into `object`. Returns the first failure of locator
// creation or connection, otherwise the result of IWbemServices::GetObject, whatever it is.
HRESULT GetWmiObject(LPCWSTR pszNamespace, LPCWSTR pszPath, com_ptr<IWbemClassObject>& object) noexcept;
