/*
 * Queries the service for the recorded disk states and prints them as a heading with one line per
 * row. A failed query or an empty result ends the heading line with the reason instead.
 */
#include "disk_state_view.h"

#include "disk_state.h"
#include "text_escape.h"
#include "time_text.h"
#include "wmi_client.h"

namespace host {

void PrintDiskStates(IWbemServices* ns, std::ostream& out) {
  ObjectList rows;
  const HRESULT hr = QueryObjects(ns, "SELECT * FROM QX_DiskState", rows);
  out << "disk states:";
  if (FAILED(hr)) {
    out << " cannot be read: " << HResultText(hr) << "\n";
    return;
  }
  if (rows.empty()) {
    out << " none yet (wmihost run records them)\n";
    return;
  }
  out << "\n";
  for (auto& row : rows) {
    IWbemClassObject* r = row.get();
    std::string line = "  " + GetString(r, u"Name").value_or("?") + ": " + GetString(r, u"State").value_or("?") +
                       ", " + std::to_string(GetUInt32(r, u"UsedPercent").value_or(0)) + "% used";
    const std::optional<uint32_t> warning = GetUInt32(r, u"WarningThreshold");
    const std::optional<uint32_t> critical = GetUInt32(r, u"CriticalThreshold");
    // One threshold without the other is shown as none.
    if (warning && critical) {
      line += ", warning " + std::to_string(*warning) + "%, critical " + std::to_string(*critical) + "%";
    } else {
      line += ", no thresholds";
    }
    if (auto never = GetString(r, u"NeverAlerts")) line += " (never alerts: " + *never + ")";
    const std::string cim = GetString(r, u"LastChange").value_or("");
    // A time that does not convert is printed as it came.
    line += ", since " + Rfc3339OfCim(cim).value_or(cim);
    // Escaped as a whole, after the line is put together, so every value taken from the row is
    // covered.
    out << EscapeForLine(line) << "\n";
  }
}

}  // namespace host
