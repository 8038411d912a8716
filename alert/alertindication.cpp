/*
 * Composes the common part of an alert indication by running a fixed chain of fills over one WMI
 * object. The public entry point checks its arguments, takes its own reference and runs the chain
 * inside a barrier, so that an exception comes back as an HRESULT. Each step returns an HRESULT,
 * and the first failure ends the chain, which leaves the later properties unwritten.
 */
#include "alert/alertindication.h"

#include "alert/alertproperties.h"
#include "alert/errormetadata.h"
#include "alert/hostdescriptors.h"
#include "alert/systemidentity.h"
#include "wmi/cim_datetime.h"

namespace {

constexpr int kGuidTextChars = 39;  // 38 characters and the terminator

HRESULT FillAlertIndicationOrThrow(IWbemClassObject* indication, LPCWSTR providerName, LPCWSTR eventId) {
  HRESULT hr = PutStringProperty(indication, AlertProperty::ProviderName, providerName);
  if (FAILED(hr)) return hr;
  hr = PutStringProperty(indication, AlertProperty::EventID, eventId);
  if (FAILED(hr)) return hr;

  CWideString identifier;
  hr = MakeIndicationIdentifier(identifier);
  if (FAILED(hr)) return hr;
  hr = PutStringProperty(indication, AlertProperty::IndicationIdentifier, identifier);
  if (FAILED(hr)) return hr;

  hr = PutStringProperty(indication, AlertProperty::IndicationTime, GetCurrentCimDateTime());
  if (FAILED(hr)) return hr;

  hr = FillOperatingSystem(indication);
  if (FAILED(hr)) return hr;
  hr = FillNetworkAddresses(indication);
  if (FAILED(hr)) return hr;
  // Both identity fills name the same computer: one resolver look-up for the indication.
  CCompositionComputerName computerName;
  hr = FillSystemPackageIdentity(indication, computerName);
  if (FAILED(hr)) return hr;
  hr = FillSystemName(indication, computerName);
  if (FAILED(hr)) return hr;
  hr = FillProviderVersion(indication);
  if (FAILED(hr)) return hr;
  return FillErrorMetadata(indication, providerName, eventId);
}

}  // namespace

HRESULT MakeIndicationIdentifier(CWideString& text, GuidSource createGuid) {
  GUID guid{};
  const HRESULT hr = createGuid(&guid);
  if (FAILED(hr)) return hr;
  // The identifier that the composer passes in is still empty here, and the success code lets the
  // chain go on with it empty.
  if (IsEqualGUID(guid, GUID_NULL)) return hr;

  WCHAR buffer[kGuidTextChars];
  // The braced form is 32 hex digits, 4 hyphens and 2 braces, which makes 38 characters.
  // StringFromGUID2 returns 0 when the buffer cannot hold them and the terminator.
  if (StringFromGUID2(guid, buffer, kGuidTextChars) == 0) return E_UNEXPECTED;
  return platform::ComBarrier([&] {
    text = buffer;
    return hr;
  });
}

HRESULT FillAlertIndication(IWbemClassObject* indication, LPCWSTR providerName, LPCWSTR eventId) {
  if (indication == nullptr || providerName == nullptr || eventId == nullptr) return WBEM_E_INVALID_PARAMETER;
  // Our own reference for the whole composition, whatever the caller does meanwhile.
  const com_ptr<IWbemClassObject> held(indication);
  return platform::ComBarrier([&] { return FillAlertIndicationOrThrow(held.get(), providerName, eventId); });
}
