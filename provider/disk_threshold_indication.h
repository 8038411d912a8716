// One QX_DiskThresholdIndication per threshold event: the common alert properties from the
// composer, then the disk's own (EventID, ThresholdValue, ObservedValue and the description
// with the disk's name in it).
#pragma once

#include "monitor/disk_threshold_event.h"
#include "wmi/wide_string.h"
#include "wmi/wmi_platform.h"

// The composer's entry point, replaceable so tests can fill the common properties by hand.
typedef HRESULT (*FillAlertIndicationFn)(IWbemClassObject* indication, LPCWSTR providerName, LPCWSTR eventId);

// The provider name under which the error metadata of disk threshold alerts is kept.
inline constexpr WCHAR kDiskThresholdProviderName[] = TEXT("QX Disk Threshold");

// The description template with its first "%s" replaced by `diskName` and every "%%" made
// one "%"; every other character, a second "%s" included, is copied as it is.
CWideString CompleteDescription(const CWideString& descriptionTemplate, const CWideString& diskName);

// Fills the spawned, still empty `indication` for `event`: the composer first, then EventID,
// ThresholdValue, ObservedValue and Description, in that order. Stops at the first failing
// step and returns its result; what was written before stays. A Description that is not a
// string after the composer ran is WBEM_E_FAILED. Never throws.
HRESULT FillDiskThresholdIndication(IWbemClassObject* indication, const DiskThresholdEvent& event,
                                    FillAlertIndicationFn fillAlert) noexcept;
