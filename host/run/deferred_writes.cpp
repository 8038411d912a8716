#include "run/deferred_writes.h"

#include "thresholds.h"
#include "wmi_client.h"

namespace host {

namespace {

HRESULT GiveNewDisksDefaults(IWbemServices* thresholds, const std::vector<DiskReading>& readings,
                             std::ostream& err) {
  std::vector<std::string> names, added;
  for (const auto& r : readings) names.push_back(r.name);
  const HRESULT hr = EnsureDefaultThresholds(thresholds, names, added);
  for (const auto& disk : added) {
    err << "wmihost: " << disk << ": default thresholds, warning " << kDefaultWarning << "% and critical "
        << kDefaultCritical << "% used\n";
  }
  return hr;
}

}  // namespace

bool DeferredWrites::Tolerate(const std::string& what, HRESULT hr) {
  if (SUCCEEDED(hr)) {
    if (pending_.erase(what)) err_ << "wmihost: notice: the machine root has space again: " << what << " done\n";
    return true;
  }
  if (!IsDiskFull(hr)) return false;
  if (pending_.insert(what).second) {
    err_ << "wmihost: notice: cannot " << what << ": " << HResultText(hr) << "; trying again every round\n";
  }
  return true;
}

HRESULT SetFilterInterval(int seconds) {
  com_ptr<IWbemServices> ns;
  HRESULT hr = ConnectNamespace("root\\CIMv2", ns);
  if (FAILED(hr)) return hr;
  com_ptr<IWbemClassObject> filter;
  hr = GetObjectByPath(ns.get(), "__EventFilter.Name=\"QXDiskThresholdFilter\"", filter);
  if (FAILED(hr)) return hr;
  const std::string query = "SELECT * FROM __InstanceModificationEvent WITHIN " + std::to_string(seconds) +
                            " WHERE TargetInstance ISA 'Win32_PerfFormattedData_PerfDisk_LogicalDisk'";
  if (GetString(filter.get(), u"Query") == query) return S_OK;
  hr = PutString(filter.get(), u"Query", query);
  if (SUCCEEDED(hr)) hr = ns->PutInstance(filter.get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
  return hr;
}

HRESULT PrepareRound(IWbemServices* thresholds, const std::vector<DiskReading>& disks, int intervalSeconds,
                     DeferredWrites& writes, std::ostream& err) {
  if (writes.Pending(kSetInterval)) writes.Tolerate(kSetInterval, SetFilterInterval(intervalSeconds));
  const HRESULT hr = GiveNewDisksDefaults(thresholds, disks, err);
  return writes.Tolerate(kStoreDefaults, hr) ? S_OK : hr;
}

}  // namespace host
