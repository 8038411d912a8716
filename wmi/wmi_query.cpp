#include "wmi/wmi_query.h"

#include <algorithm>
#include <new>

namespace {

// WQL keywords, names and string comparisons ignore case, so this changes no result.
void UpperCaseAsciiInPlace(LPWSTR text) noexcept {
  for (; *text; ++text) {
    if (*text >= TEXT('a') && *text <= TEXT('z')) *text = static_cast<WCHAR>(*text - TEXT('a') + TEXT('A'));
  }
}

HRESULT CreateLocator(DWORD dwClsContext, com_ptr<IWbemLocator>& locator) noexcept {
  return CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr, dwClsContext, IID_IWbemLocator,
                          locator.put_void());
}

// ConnectServer with the namespace only: the current identity, no locale, authority or
// context, security flags 0.
HRESULT ConnectServer(IWbemLocator* pLocator, LPCWSTR pszNamespace, com_ptr<IWbemServices>& services) noexcept {
  unique_bstr bstrNamespace(SysAllocString(pszNamespace));
  if (!bstrNamespace) return WBEM_E_OUT_OF_MEMORY;
  return pLocator->ConnectServer(bstrNamespace.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                 services.put());
}

// The services of the namespace, or nothing: locator and connection each count only when
// they return exactly S_OK and a pointer.
com_ptr<IWbemServices> ConnectForQuery(LPCWSTR pszNamespace) noexcept {
  com_ptr<IWbemLocator> locator;
  if (CreateLocator(CLSCTX_INPROC_SERVER, locator) != S_OK || !locator) return nullptr;
  com_ptr<IWbemServices> services;
  if (ConnectServer(locator.get(), pszNamespace, services) != S_OK || !services) return nullptr;
  return services;
}

com_ptr<IEnumWbemClassObject> StartQuery(IWbemServices* pServices, LPCWSTR pszQuery) noexcept {
  unique_bstr bstrLanguage(SysAllocString(TEXT("WQL")));
  unique_bstr bstrQuery(SysAllocString(pszQuery));
  if (!bstrLanguage || !bstrQuery) return nullptr;
  com_ptr<IEnumWbemClassObject> enumerator;
  HRESULT hr = pServices->ExecQuery(bstrLanguage.get(), bstrQuery.get(), WMI_QUERY_FLAGS, nullptr, enumerator.put());
  if (hr != S_OK || !enumerator) return nullptr;
  return enumerator;
}

// Drains the enumerator into `results`. Throws std::bad_alloc when the list cannot grow.
HRESULT CollectRows(IEnumWbemClassObject* pEnumerator, CWmiObjectList& results) {
  for (;;) {
    IWbemClassObject* apBatch[WMI_NEXT_BATCH_SIZE] = {};
    ULONG uReturned = 0;
    HRESULT hr = pEnumerator->Next(WMI_NEXT_TIMEOUT_MS, WMI_NEXT_BATCH_SIZE, apBatch, &uReturned);
    // Adopt every reference handed out, whatever the code says, so none leaks.
    uReturned = std::min(uReturned, WMI_NEXT_BATCH_SIZE);
    com_ptr<IWbemClassObject> owned[WMI_NEXT_BATCH_SIZE];
    for (ULONG i = 0; i < uReturned; ++i) owned[i].attach(apBatch[i]);

    if (FAILED(hr)) return WBEM_S_NO_ERROR;
    bool collect = hr == WBEM_S_NO_ERROR || hr == WBEM_S_FALSE || hr == WBEM_S_TIMEDOUT;
    if (collect) {
      for (ULONG i = 0; i < uReturned; ++i) {
        if (owned[i]) results.push_back(std::move(owned[i]));
      }
    }
    if (hr == WBEM_S_FALSE) return WBEM_S_NO_ERROR;
    if (hr == WBEM_S_TIMEDOUT) return WBEM_S_TIMEDOUT;
    // A call that neither delivers objects nor ends the enumeration would be repeated for
    // ever by a broken enumerator; stop there.
    if (uReturned == 0) return WBEM_S_NO_ERROR;
  }
}

}  // namespace

HRESULT ExecWmiQuery(LPCWSTR pszNamespace, LPWSTR pszQuery, CWmiObjectList& results) noexcept {
  results.clear();
  if (!pszNamespace || !pszQuery) return WBEM_E_INVALID_PARAMETER;
  UpperCaseAsciiInPlace(pszQuery);

  com_ptr<IWbemServices> services = ConnectForQuery(pszNamespace);
  if (!services) return WBEM_S_NO_ERROR;
  com_ptr<IEnumWbemClassObject> enumerator = StartQuery(services.get(), pszQuery);
  if (!enumerator) return WBEM_S_NO_ERROR;
  try {
    return CollectRows(enumerator.get(), results);
  } catch (const std::bad_alloc&) {
    results.clear();
    return WBEM_E_OUT_OF_MEMORY;
  }
}

HRESULT GetWmiObject(LPCWSTR pszNamespace, LPCWSTR pszPath, com_ptr<IWbemClassObject>& object) noexcept {
  if (!pszNamespace || !pszPath) return WBEM_E_INVALID_PARAMETER;
  com_ptr<IWbemLocator> locator;
  HRESULT hr = CreateLocator(CLSCTX_ALL, locator);
  if (FAILED(hr)) return hr;
  if (!locator) return WBEM_E_FAILED;
  com_ptr<IWbemServices> services;
  hr = ConnectServer(locator.get(), pszNamespace, services);
  if (FAILED(hr)) return hr;
  if (!services) return WBEM_E_FAILED;
  unique_bstr bstrPath(SysAllocString(pszPath));
  if (!bstrPath) return WBEM_E_OUT_OF_MEMORY;
  return services->GetObject(bstrPath.get(), 0, nullptr, object.put(), nullptr);
}
