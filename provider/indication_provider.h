// CQXDiskTIndProv: the event provider through which WMI receives QX_DiskThresholdIndication.
// While one exists, g_hSensorEventAvail is set and the consumer sinks queue threshold events;
// its worker thread takes them from the PendingIndicationQueue one at a time and fires one
// indication per event through the sink WMI gave ProvideEvents.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <inprocserver.h>
#include <ocidl.h>

#include "provider/disk_threshold_indication.h"
#include "wmi/wmi_platform.h"

// Class identifier of CQXDiskTIndProv (also in the type library and the registry).
// {A40B1F08-EDA9-469D-B9E9-7E31D14CFEBE}
DEFINE_GUID(CLSID_QXDiskTIndProv, 0xA40B1F08, 0xEDA9, 0x469D, 0xB9, 0xE9, 0x7E, 0x31, 0xD1, 0x4C, 0xFE, 0xBE);
class CQXDiskTIndProv;
QX_BIND_UUIDOF(CQXDiskTIndProv, CLSID_QXDiskTIndProv);

// How long the last release waits for the worker to end.
constexpr DWORD kWorkerStopTimeoutMs = 10000;

class CIndicationWorker;

// The interface table, in the order QueryInterface answers (IUnknown resolves to the first).
class CQXDiskTIndProv final
    : public ComObject<IWbemEventProviderSecurity, IWbemProviderInit, IWbemEventProvider, IProvideClassInfo> {
 public:
  // The class factory's creation routine: refuses aggregation, constructs the object (queue
  // cleared, the named event behind g_hSensorEventAvail open), takes its module lock and
  // asks it for `riid`; on failure the object is destroyed again.
  static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept;

  // The same with the composer replaced (tests fill the common properties by hand) and
  // another stop time-out.
  static HRESULT CreateInstanceForTesting(FillAlertIndicationFn fillAlert, DWORD stopTimeoutMs, REFIID riid,
                                          void** ppv) noexcept;

  // Construction: the queue cleared, the named event behind g_hSensorEventAvail open.
  CQXDiskTIndProv(FillAlertIndicationFn fillAlert, DWORD stopTimeoutMs);

  // IWbemEventProviderSecurity
  STDMETHODIMP AccessCheck(WBEM_CWSTR wszQueryLanguage, WBEM_CWSTR wszQuery, LONG lSidLength,
                           const BYTE* pSid) override;

  // IWbemProviderInit
  STDMETHODIMP Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                          IWbemServices* pNamespace, IWbemContext* pCtx, IWbemProviderInitSink* pInitSink) override;

  // IWbemEventProvider. Starts the worker once; a later call only replaces the sink.
  STDMETHODIMP ProvideEvents(IWbemObjectSink* pSink, LONG lFlags) override;

  // IProvideClassInfo
  STDMETHODIMP GetClassInfo(ITypeInfo** ppTI) override;

  // Builds one indication for `event` from `indicationClass` and hands it to `sink`; logs
  // "Indication has been sent." when Indicate succeeded. Runs on the worker thread.
  static HRESULT FireEvent(IWbemClassObject* indicationClass, IWbemObjectSink* sink, const DiskThresholdEvent& event,
                           FillAlertIndicationFn fillAlert) noexcept;

  // The worker thread's state: 0 not started, 1 running, 3 finished.
  LONG ThreadState() const noexcept;

 private:
  ~CQXDiskTIndProv() override;

  static DWORD WINAPI IndicationThread(LPVOID parameter);
  // Stops the worker (at most kWorkerStopTimeoutMs) and gives back this object's share of
  // g_hSensorEventAvail. Runs once, at the last release.
  void Shutdown() noexcept;
  void FinalRelease() noexcept override { Shutdown(); }
  HRESULT StartWorker() noexcept;

  // First, so it is given back last, after every reference the object held.
  CModuleLock mModuleLock;
  const DWORD mStopTimeoutMs;
  // Guards the reference fields against concurrent WMI calls.
  std::mutex mLock;
  com_ptr<IWbemServices> mNamespace;
  com_ptr<IWbemQuery> mQueryParser;
  // "__ExtendedStatus", held from Initialize to Shutdown and used for nothing else.
  std::unique_ptr<com_ptr<IWbemClassObject>> mExtendedStatus;
  // What the worker shares with the object: stop event, sink, indication class, state. It
  // outlives the object while a worker that did not stop in time still runs.
  std::shared_ptr<CIndicationWorker> mWorker;
  unique_handle mThread;
};
