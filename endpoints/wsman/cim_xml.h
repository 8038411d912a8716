// Instances as the CIM binding of WS-Management writes them: one element named after the
// class, in the namespace of its resource URI, with one child per property in the class's
// order; NULL is an empty element with xsi:nil, an array one element per item, an embedded
// instance its properties inside the property's element, typed with xsi:type; datetimes in
// the common schema's cim:Datetime / cim:Interval.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <wbemcli.h>

namespace endpoints::wsman {

inline constexpr char kCimCommon[] = "http://schemas.dmtf.org/wbem/wscim/1/common";

// `uriBase` ends with '/': the class's resource URI is uriBase + its class name.
void AppendInstanceXml(std::string& out, IWbemClassObject* object, std::string_view uriBase);

// The object's property names for GetNames `flags` (WBEM_FLAG_KEYS_ONLY, ...), in the class's order.
std::vector<std::u16string> PropertyNames(IWbemClassObject* object, LONG flags);

// A CIM datetime ("20261226101500.000000+060") as xs:dateTime ("2026-12-26T10:15:00.000000+01:00")
// or, for an interval ("00000001020304.000000:000"), xs:duration; empty when it is neither.
std::string DatetimeElement(std::string_view cim);

}  // namespace endpoints::wsman
