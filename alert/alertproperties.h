// The property names of an alert indication, shared by the composer and by the indications
// that build on it. Each name is the class definition's own spelling.
#pragma once

#include <windows.h>

#include <string>

namespace AlertProperty {

// The composer writes 24 of the names in this namespace. The other twelve, such as this one,
// EventTime, Query and Trending, are left to its caller and read as NULL after a composition.
inline constexpr WCHAR AlertingElementFormat[] = TEXT("AlertingElementFormat");
inline constexpr WCHAR AlertingManagedElement[] = TEXT("AlertingManagedElement");
inline constexpr WCHAR AlertType[] = TEXT("AlertType");
inline constexpr WCHAR ClusterWideEvent[] = TEXT("ClusterWideEvent");
inline constexpr WCHAR CorrelatedIndications[] = TEXT("CorrelatedIndications");
inline constexpr WCHAR Description[] = TEXT("Description");
// Written as an unsigned 32-bit value, while AlertType, PerceivedSeverity and ProbableCause go
// through the 16-bit writer; a category such as 4000000000 needs the wider form.
inline constexpr WCHAR EventCategory[] = TEXT("EventCategory");
inline constexpr WCHAR EventID[] = TEXT("EventID");
inline constexpr WCHAR EventTime[] = TEXT("EventTime");
inline constexpr WCHAR IndicationIdentifier[] = TEXT("IndicationIdentifier");
inline constexpr WCHAR IndicationTime[] = TEXT("IndicationTime");
inline constexpr WCHAR InformationURL[] = TEXT("InformationURL");
// Written as a string array even when there is no address, so an empty array is a normal answer
// and differs from NULL, which means that the step did not complete.
inline constexpr WCHAR NetworkAddresses[] = TEXT("NetworkAddresses");
inline constexpr WCHAR ObservedValue[] = TEXT("ObservedValue");
// Written as a signed 32-bit value; a class that declares it as a string stops the composition
// with WBEM_E_TYPE_MISMATCH.
inline constexpr WCHAR OSType[] = TEXT("OSType");
inline constexpr WCHAR OSVersion[] = TEXT("OSVersion");
inline constexpr WCHAR OtherAlertingElementFormat[] = TEXT("OtherAlertingElementFormat");
inline constexpr WCHAR OtherAlertType[] = TEXT("OtherAlertType");
inline constexpr WCHAR OtherEventCategory[] = TEXT("OtherEventCategory");
inline constexpr WCHAR OtherSeverity[] = TEXT("OtherSeverity");
// The metadata row calls this value Severity, so the copy map has to name both sides.
inline constexpr WCHAR PerceivedSeverity[] = TEXT("PerceivedSeverity");
inline constexpr WCHAR ProbableCause[] = TEXT("ProbableCause");
inline constexpr WCHAR ProbableCauseDescription[] = TEXT("ProbableCauseDescription");
inline constexpr WCHAR ProviderName[] = TEXT("ProviderName");
inline constexpr WCHAR ProviderVersion[] = TEXT("ProviderVersion");
inline constexpr WCHAR Query[] = TEXT("Query");
// Filled from the row's Actions value, as a string array.
inline constexpr WCHAR RecommendedActions[] = TEXT("RecommendedActions");
inline constexpr WCHAR Summary[] = TEXT("Summary");
inline constexpr WCHAR SystemCreationClassName[] = TEXT("SystemCreationClassName");
inline constexpr WCHAR SystemModel[] = TEXT("SystemModel");
inline constexpr WCHAR SystemName[] = TEXT("SystemName");
inline constexpr WCHAR SystemSerialNumber[] = TEXT("SystemSerialNumber");
inline constexpr WCHAR SystemProductID[] = TEXT("SystemProductID");
inline constexpr WCHAR ThresholdValue[] = TEXT("ThresholdValue");
inline constexpr WCHAR Trending[] = TEXT("Trending");
inline constexpr WCHAR UserComment[] = TEXT("UserComment");

}  // namespace AlertProperty
