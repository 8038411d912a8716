/*
 * Keeps a run going when optional writes find the disk full: the set of pending names turns
 * repeated failures into one notice, and the later success into another.
 */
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

HRESULT PrepareRound(IWbemServices* thresholds, const std::vector<DiskReading>& disks,
                     const std::vector<WatchPolicy>& policies, DeferredWrites& writes, std::ostream& err) {
  const HRESULT hr = ApplyPolicyThresholds(thresholds, disks, policies, err);
  // A tolerated failure becomes S_OK, so the round's readings still go out.
  return writes.Tolerate(kStoreDefaults, hr) ? S_OK : hr;
}

}  // namespace host
