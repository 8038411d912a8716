// Times as the host writes them: RFC 3339 with the local offset for people and JSON readers,
// CIM date-time text for WMI properties.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// "2026-12-22T18:37:13.123+01:00" in the machine's local time.
std::string Rfc3339(std::chrono::system_clock::time_point time);
// "20261222183713.123000+060" in the machine's local time.
std::string CimDateTime(std::chrono::system_clock::time_point time);
// The same instant as RFC 3339 from CIM date-time text; none when the text has another shape.
std::optional<std::string> Rfc3339OfCim(std::string_view cim);

}  // namespace host
