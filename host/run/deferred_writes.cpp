#include "run/deferred_writes.h"

#include "watch_policy.h"
#include "wmi_client.h"

namespace host {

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

HRESULT PrepareRound(IWbemServices* thresholds, const std::vector<DiskReading>& disks,
                     const std::vector<WatchPolicy>& policies, int intervalSeconds, DeferredWrites& writes,
                     std::ostream& err) {
  if (writes.Pending(kSetInterval)) writes.Tolerate(kSetInterval, SetFilterInterval(intervalSeconds));
  const HRESULT hr = ApplyPolicyThresholds(thresholds, disks, policies, err);
  return writes.Tolerate(kStoreDefaults, hr) ? S_OK : hr;
}

}  // namespace host
