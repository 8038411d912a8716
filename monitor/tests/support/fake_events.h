// Event objects and threshold rows built by hand, and a fake WMI that answers the threshold
// queries, for tests that inject faults into the evaluation.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include <gmock/gmock.h>

#include "wmi/tests/support/fake_objects.h"
#include "wmi/tests/support/wbem_fakes.h"

namespace monitortest {

constexpr const WCHAR* MODIFICATION_EVENT = TEXT("__InstanceModificationEvent");
constexpr const WCHAR* LOGICAL_DISK = TEXT("Win32_PerfFormattedData_PerfDisk_LogicalDisk");

// A Win32_PerfFormattedData_PerfDisk_LogicalDisk instance.
inline com_ptr<wmitest::CFakeClassObject> DiskInstance(const CWideString& name, UINT32 freePercent,
                                                       const WCHAR* className = LOGICAL_DISK) {
  auto disk = wmitest::CFakeClassObject::Make();
  disk->SetString(TEXT("__CLASS"), className).SetString(TEXT("Name"), name).SetUInt32(TEXT("PercentFreeSpace"), freePercent);
  return disk;
}

// An event of class `eventClass` whose TargetInstance is `target`.
inline com_ptr<IWbemClassObject> EventAbout(IWbemClassObject* target, const WCHAR* eventClass = MODIFICATION_EVENT) {
  auto event = wmitest::CFakeClassObject::Make();
  event->SetString(TEXT("__CLASS"), eventClass).SetObject(TEXT("TargetInstance"), target);
  return com_ptr<IWbemClassObject>(event.get());
}

// A modification event about disk `name` with `usedPercent` used.
inline com_ptr<IWbemClassObject> DiskEvent(const CWideString& name, ULONG usedPercent) {
  return EventAbout(DiskInstance(name, 100u - usedPercent).get());
}

inline com_ptr<IWbemClassObject> ThresholdRow(const CWideString& name, UINT32 warn, UINT32 crit) {
  auto row = wmitest::CFakeClassObject::Make();
  row->SetString(TEXT("__CLASS"), TEXT("QXVelDiskThresh"))
      .SetString(TEXT("Name"), name)
      .SetUInt32(TEXT("WarningThreshold"), warn)
      .SetUInt32(TEXT("CriticalThreshold"), crit);
  return com_ptr<IWbemClassObject>(row.get());
}

// Serves CLSID_WbemAdministrativeLocator with a namespace whose ExecQuery answers from a
// table of exact query texts (as sent, i.e. upper-cased). A query not in the table gets
// WBEM_E_INVALID_QUERY. Records every query sent.
class FakeThresholdWmi {
 public:
  struct Response {
    std::vector<com_ptr<IWbemClassObject>> rows;
    HRESULT endCode = WBEM_S_FALSE;
  };

  FakeThresholdWmi() {
    using ::testing::_;
    ON_CALL(mLocator, ConnectServer(_, _, _, _, _, _, _, _))
        .WillByDefault([this](const BSTR ns, auto, auto, auto, auto, auto, auto, IWbemServices** out) -> HRESULT {
          std::lock_guard<std::mutex> hold(mLock);
          mNamespaces.emplace_back(ns ? ns : TEXT(""));
          if (mConnectResult != S_OK) return mConnectResult;
          mServices.AddRef();
          *out = &mServices;
          return S_OK;
        });
    ON_CALL(mServices, ExecQuery(_, _, _, _, _))
        .WillByDefault([this](auto, const BSTR query, auto, auto, IEnumWbemClassObject** out) -> HRESULT {
          if (mOnQuery) mOnQuery();
          std::lock_guard<std::mutex> hold(mLock);
          CWideString text(query, SysStringLen(query));
          mQueries.push_back(text);
          auto found = mAnswers.find(text);
          if (found == mAnswers.end()) return WBEM_E_INVALID_QUERY;
          *out = wmitest::CFakeEnumerator::Make(found->second.rows, found->second.endCode).detach();
          return S_OK;
        });
  }

  void Answer(const CWideString& query, std::vector<com_ptr<IWbemClassObject>> rows, HRESULT endCode = WBEM_S_FALSE) {
    std::lock_guard<std::mutex> hold(mLock);
    mAnswers[query] = {std::move(rows), endCode};
  }
  // The usual threshold row for `name`, under the query text the evaluation sends for it.
  void Thresholds(const CWideString& sentName, const CWideString& name, UINT32 warn, UINT32 crit) {
    Answer(TEXT("SELECT * FROM QXVELDISKTHRESH WHERE NAME = '") + sentName + TEXT("'"),
           {ThresholdRow(name, warn, crit)});
  }
  // Runs `hook` at the start of every ExecQuery, on the querying thread. Set it before the
  // queries start.
  void OnQuery(std::function<void()> hook) { mOnQuery = std::move(hook); }
  void FailConnections(HRESULT hr) {
    std::lock_guard<std::mutex> hold(mLock);
    mConnectResult = hr;
  }
  std::vector<CWideString> Queries() {
    std::lock_guard<std::mutex> hold(mLock);
    return mQueries;
  }
  std::vector<CWideString> Namespaces() {
    std::lock_guard<std::mutex> hold(mLock);
    return mNamespaces;
  }

 private:
  std::mutex mLock;
  std::map<CWideString, Response> mAnswers;
  std::vector<CWideString> mQueries;
  std::vector<CWideString> mNamespaces;
  HRESULT mConnectResult = S_OK;
  std::function<void()> mOnQuery;
  ::testing::NiceMock<wmitest::MockWbemServices> mServices;
  ::testing::NiceMock<wmitest::MockWbemLocator> mLocator;
  wmitest::ScopedFakeLocator mRegistration{&mLocator};
};

}  // namespace monitortest
