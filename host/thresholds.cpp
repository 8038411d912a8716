/*
 * Checks percentages and reads, writes and deletes the per-disk threshold instances through WMI.
 * ParsePercent judges one number as text, and ValidateThresholds judges the pair. The list, set
 * and remove functions do neither check: they pass values on and hand back the HRESULT of the
 * first call that fails. Writing and deleting both put the disk name through DiskNameOfText, so
 * the same input leads to the same key.
 */
#include "thresholds.h"

#include <algorithm>

#include <casefold.h>
#include <utf.h>

#include "disks.h"
#include "wmi_client.h"

namespace host {

wbem::Result<uint32_t> ParsePercent(std::string_view option, std::string_view text) {
  const std::string shown = "--" + std::string(option) + " '" + std::string(text) + "'";
  // all_of is true for an empty range, so empty text needs its own test. A sign or a space is
  // refused here too.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return wbem::MakeError(E_INVALIDARG, shown + " is not a whole number of percent");
  }
  // The length test comes first, so stoul sees at most three digits and cannot throw out of range.
  // 007 passes as 7, and 101 is refused.
  if (text.size() > 3 || std::stoul(std::string(text)) > 100) {
    return wbem::MakeError(E_INVALIDARG, shown + " is over 100 percent");
  }
  const uint32_t value = static_cast<uint32_t>(std::stoul(std::string(text)));
  if (value == 0) return wbem::MakeError(E_INVALIDARG, shown + " must be at least 1 percent");
  return value;
}

wbem::Status ValidateThresholds(uint32_t warning, uint32_t critical) {
  if (warning == 0 || critical == 0 || warning > 100 || critical > 100) {
    return wbem::MakeError(E_INVALIDARG, "thresholds must be between 1 and 100 percent");
  }
  // An alert needs the used space above the threshold, and no disk is more than 100% used.
  if (critical == 100) {
    return wbem::MakeError(E_INVALIDARG,
                      "a critical threshold of 100 percent is never crossed: an alert needs the used space above it "
                      "(use 99 or less)");
  }
  // Equal values are refused too: 80 and 90 pass, 90 and 90 do not. The highest pair accepted is
  // 98 and 99.
  if (warning >= critical) {
    return wbem::MakeError(E_INVALIDARG, "the warning threshold (" + std::to_string(warning) +
                                        ") must be below the critical threshold (" + std::to_string(critical) + ")");
  }
  return wbem::Ok();
}

namespace {

// The name is a quoted key in the object path, so PathStringLiteral has to build the literal.
std::string InstancePath(std::string_view disk) {
  return std::string(kThresholdClass) + ".Name=" + PathStringLiteral(DiskNameOfText(disk));
}

}  // namespace

// Rows are appended to what the caller already has in the vector, and the sort then covers the
// whole of it. On a failed query the vector is left alone. A property that cannot be read becomes
// an empty name or 0.
HRESULT ListThresholds(IWbemServices* ns, std::vector<DiskThresholds>& out) {
  ObjectList rows;
  const HRESULT hr = QueryObjects(ns, std::string("SELECT * FROM ") + kThresholdClass, rows);
  if (FAILED(hr)) return hr;
  for (auto& row : rows) {
    out.push_back({GetString(row.get(), u"Name").value_or(""), GetUInt32(row.get(), u"WarningThreshold").value_or(0),
                   GetUInt32(row.get(), u"CriticalThreshold").value_or(0)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.disk < b.disk; });
  return S_OK;
}

HRESULT SetThresholds(IWbemServices* ns, const DiskThresholds& value) {
  com_ptr<IWbemClassObject> cls;
  HRESULT hr = GetObjectByPath(ns, kThresholdClass, cls);
  if (FAILED(hr)) return hr;
  com_ptr<IWbemClassObject> instance;
  hr = cls->SpawnInstance(0, instance.put());
  if (SUCCEEDED(hr)) hr = PutString(instance.get(), u"Name", DiskNameOfText(value.disk));
  if (SUCCEEDED(hr)) hr = PutUInt32(instance.get(), u"WarningThreshold", value.warning);
  if (SUCCEEDED(hr)) hr = PutUInt32(instance.get(), u"CriticalThreshold", value.critical);
  // Create-or-update lets one call serve both a new disk and one that already has thresholds.
  if (SUCCEEDED(hr)) hr = ns->PutInstance(instance.get(), WBEM_FLAG_CREATE_OR_UPDATE, nullptr, nullptr);
  return hr;
}

HRESULT RemoveThresholds(IWbemServices* ns, std::string_view disk) {
  unique_bstr path = MakeBstr(InstancePath(disk));
  return ns->DeleteInstance(path.get(), 0, nullptr, nullptr);
}

}  // namespace host
