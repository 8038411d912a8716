// Threshold evaluation of one event batch, in two stages: first every event object is read
// and its disk's thresholds fetched from WMI, with no lock held; then the hysteresis is
// applied to the flag tables for the whole batch under one hold of their lock. A batch's
// flag changes are therefore never interleaved with another batch's or with a reset.
#include <new>
#include <optional>

#include "monitor/event_consumer_sink.h"
#include "monitor/threshold_lists.h"
#include "wmi/wmi_property.h"
#include "wmi/wmi_query.h"

namespace {

constexpr const WCHAR* THRESHOLD_NAMESPACE = TEXT("root\\QXQ\\default");

// One disk reading with its valid threshold pair.
struct CDiskReading {
  CWideString mDiskName;
  ULONG mUsed = 0;
  ULONG mWarn = 0;
  ULONG mCrit = 0;
};

// Whether the object's __CLASS reads as exactly `pszClass` (VarBstrCmp, case-sensitive).
bool HasClass(IWbemClassObject* pObject, LPCWSTR pszClass) noexcept {
  unique_variant value;
  if (FAILED(pObject->Get(TEXT("__CLASS"), 0, value.put(), nullptr, nullptr))) return false;
  if (value->vt != VT_BSTR) return false;
  unique_bstr expected(SysAllocString(pszClass));
  if (!expected) return false;
  return VarBstrCmp(value->bstrVal, expected.get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

// The embedded object of TargetInstance, or nothing.
com_ptr<IWbemClassObject> GetTargetInstance(IWbemClassObject* pEvent) noexcept {
  unique_variant value;
  if (FAILED(pEvent->Get(TEXT("TargetInstance"), 0, value.put(), nullptr, nullptr))) return nullptr;
  if (value->vt != VT_UNKNOWN || !value->punkVal) return nullptr;
  com_ptr<IWbemClassObject> target;
  if (FAILED(value->punkVal->QueryInterface(IID_IWbemClassObject, target.put_void()))) return nullptr;
  return target;
}

// The disk's one QXVelDiskThresh instance, or nothing when there is none or several. The
// name is a quoted, escaped literal, so no name can change what the query selects.
com_ptr<IWbemClassObject> FindThresholdInstance(const CWideString& diskName) {
  // A null character would cut the query text short: no instance can be named that way.
  if (ContainsNullCharacter(diskName)) return nullptr;
  CWideString query = TEXT("SELECT * FROM QXVelDiskThresh WHERE Name = ") + QuoteWqlString(diskName, TEXT('\''));
  CWmiObjectList rows;
  ExecWmiQuery(THRESHOLD_NAMESPACE, query.data(), rows);  // the rows decide, not the result
  if (rows.size() != 1) return nullptr;
  return rows.front();
}

// Everything the hysteresis needs from one event object, or nothing if the object is passed
// over. Throws std::bad_alloc.
std::optional<CDiskReading> ReadDiskReading(IWbemClassObject* pEvent) {
  if (!pEvent || !HasClass(pEvent, TEXT("__InstanceModificationEvent"))) return std::nullopt;
  com_ptr<IWbemClassObject> target = GetTargetInstance(pEvent);
  if (!target || !HasClass(target.get(), TEXT("Win32_PerfFormattedData_PerfDisk_LogicalDisk"))) return std::nullopt;

  CDiskReading reading;
  UINT32 freePercent = 0;
  GetStringProperty(target.get(), TEXT("Name"), reading.mDiskName);
  GetUInt32Property(target.get(), TEXT("PercentFreeSpace"), freePercent);
  reading.mUsed = 100u - freePercent;

  com_ptr<IWbemClassObject> thresholds = FindThresholdInstance(reading.mDiskName);
  if (!thresholds) return std::nullopt;
  UINT32 crit = 0, warn = 0;
  GetUInt32Property(thresholds.get(), TEXT("CriticalThreshold"), crit);
  GetUInt32Property(thresholds.get(), TEXT("WarningThreshold"), warn);
  if (warn == 0 || crit == 0 || warn >= crit) return std::nullopt;
  reading.mWarn = warn;
  reading.mCrit = crit;
  return reading;
}

std::vector<CDiskReading> ReadBatch(LONG lNumObjects, IWbemClassObject** apObjects) noexcept {
  std::vector<CDiskReading> readings;
  if (lNumObjects <= 0 || !apObjects) return readings;
  try {
    readings.reserve(static_cast<size_t>(lNumObjects));
    for (LONG i = 0; i < lNumObjects; ++i) {
      std::optional<CDiskReading> reading = ReadDiskReading(apObjects[i]);
      if (reading) readings.push_back(std::move(*reading));
    }
  } catch (const std::bad_alloc&) {
    // The readings gathered so far are still evaluated; the rest are passed over.
  }
  return readings;
}

// Applies the readings in order under the tables' lock. Nothing below allocates after a
// flag has changed, so the flags always agree with the events returned.
std::vector<DiskThresholdEvent> ApplyReadings(std::vector<CDiskReading>& readings) noexcept {
  std::vector<DiskThresholdEvent> batch;
  try {
    batch.reserve(readings.size());
  } catch (const std::bad_alloc&) {
    return batch;
  }
  std::lock_guard<std::mutex> hold(g_ThreshListLock);
  for (CDiskReading& reading : readings) {
    BYTE* pCriticalFlag = nullptr;
    BYTE* pWarningFlag = nullptr;
    try {
      pCriticalFlag = &mCriticalThreshList[reading.mDiskName];
      pWarningFlag = &mWarningThreshList[reading.mDiskName];
    } catch (const std::bad_alloc&) {
      break;
    }
    ULONG kind = ApplyThresholdHysteresis(reading.mUsed, reading.mWarn, reading.mCrit, *pWarningFlag, *pCriticalFlag);
    if (kind == 0) continue;
    DiskThresholdEvent event;
    event.mDiskName = std::move(reading.mDiskName);
    event.mKind = kind;
    event.mThreshold = kind == DISK_THRESHOLD_CRITICAL ? reading.mCrit : reading.mWarn;
    event.mObserved = reading.mUsed;
    batch.push_back(std::move(event));  // capacity reserved above: cannot throw
  }
  return batch;
}

}  // namespace

std::vector<DiskThresholdEvent> CEventConsumerSink::EvaluateBatch(LONG lNumObjects,
                                                                  IWbemClassObject** apObjects) noexcept {
  std::vector<CDiskReading> readings = ReadBatch(lNumObjects, apObjects);
  if (readings.empty()) return {};
  return ApplyReadings(readings);
}
