/*
 * Turns a threshold event into the disk-specific properties of a WMI indication. The composer runs
 * first because it supplies the Description template, which is then read back, completed with the
 * disk name and stored again. Each step's HRESULT is checked before the next, so a failure leaves
 * the object partly filled.
 */
#include "provider/disk_threshold_indication.h"

#include <new>

#include "alert/alertproperties.h"
#include "wmi/wmi_property.h"

namespace {

// Decimal text of a 32-bit value: "%u" for the kind, "%d" for threshold and observed value
// (a value of 2^31 or more reads as its negative two's-complement value).
CWideString FormatNumber(LPCWSTR format, ULONG value) {
  // The longest result, "-2147483648", takes 11 characters plus the terminator.
  WCHAR text[16];
  if (swprintf_s(text, format, value) < 0) return CWideString();
  return CWideString(text);
}

}  // namespace

CWideString CompleteDescription(const CWideString& descriptionTemplate, const CWideString& diskName) {
  CWideString out;
  out.reserve(descriptionTemplate.size() + diskName.size());
  bool substituted = false;
  for (size_t i = 0; i < descriptionTemplate.size(); ++i) {
    WCHAR c = descriptionTemplate[i];
    // A zero lookahead at the end lets a trailing '%' fall through to the plain copy.
    WCHAR next = i + 1 < descriptionTemplate.size() ? descriptionTemplate[i + 1] : WCHAR(0);
    // Tested before "%s", and both characters are consumed, so "%%s" yields a literal "%s" and
    // leaves the substitution for a later placeholder.
    if (c == TEXT('%') && next == TEXT('%')) {
      out.push_back(TEXT('%'));
      ++i;
    } else if (c == TEXT('%') && next == TEXT('s') && !substituted) {
      out.append(diskName);
      substituted = true;
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

HRESULT FillDiskThresholdIndication(IWbemClassObject* indication, const DiskThresholdEvent& event,
                                    FillAlertIndicationFn fillAlert) noexcept {
  if (!indication || !fillAlert) return WBEM_E_INVALID_PARAMETER;
  // Keeps a reference of its own on the object until every step has returned.
  com_ptr<IWbemClassObject> held(indication);
  // String building can throw, and an exception leaving a noexcept function would end the process,
  // so each becomes an HRESULT.
  try {
    const CWideString eventId = FormatNumber(TEXT("%u"), event.mKind);
    HRESULT hr = fillAlert(indication, kDiskThresholdProviderName, eventId.c_str());
    if (FAILED(hr)) return hr;
    hr = PutStringProperty(indication, AlertProperty::EventID, eventId);
    if (FAILED(hr)) return hr;
    hr = PutStringProperty(indication, AlertProperty::ThresholdValue, FormatNumber(TEXT("%d"), event.mThreshold));
    if (FAILED(hr)) return hr;
    hr = PutStringProperty(indication, AlertProperty::ObservedValue, FormatNumber(TEXT("%d"), event.mObserved));
    if (FAILED(hr)) return hr;
    CWideString descriptionTemplate;
    hr = GetStringProperty(indication, AlertProperty::Description, descriptionTemplate);
    if (FAILED(hr)) return hr;
    return PutStringProperty(indication, AlertProperty::Description,
                             CompleteDescription(descriptionTemplate, event.mDiskName));
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}
