/*
 * Rebuilds both flag tables from a disk list within one lock hold, so other lock holders never see
 * it midway.
 */
#include "monitor/threshold_lists.h"

void ResetThreshLists(const CWideStringList& disks) noexcept {
  std::lock_guard<std::mutex> hold(g_ThreshListLock);
  mCriticalThreshList.clear();
  mWarningThreshList.clear();
  try {
    for (const CWideString& disk : disks) {
      mCriticalThreshList[disk] = 0;
      mWarningThreshList[disk] = 0;
    }
  } catch (const std::bad_alloc&) {
  }
}
