#include "provider/indication_provider.h"

#include <new>
#include <utility>

#include "alert/alertindication.h"
#include "logging/common_log.h"
#include "monitor/pending_indication_queue.h"
#include "provider/subscriber_access.h"

namespace {

constexpr WCHAR kIndicationClassName[] = TEXT("QX_DiskThresholdIndication");
constexpr WCHAR kExtendedStatusClassName[] = TEXT("__ExtendedStatus");

constexpr LONG kThreadNotStarted = 0;
constexpr LONG kThreadRunning = 1;
constexpr LONG kThreadFinished = 3;

// Provider objects alive in this process. g_hSensorEventAvail and the queue's drained event
// are one handle each for all of them: the first one opens them (and discards what an earlier
// generation left queued), the last one closes them. Guarded by g_QueueMutex.
LONG sLiveProviders = 0;

void AcquireSensorEvent() noexcept {
  CQueueMutexHold hold;
  if (sLiveProviders++ == 0) PendingIndicationQueue::Clear();
  if (!g_hSensorEventAvail) g_hSensorEventAvail = CreateEventW(nullptr, TRUE, FALSE, SENSOR_EVENT_NAME);
  PendingIndicationQueue::OpenDrainedEvent();
}

void ReleaseSensorEvent() noexcept {
  CQueueMutexHold hold;
  if (--sLiveProviders != 0) return;
  if (g_hSensorEventAvail) CloseHandle(g_hSensorEventAvail);
  g_hSensorEventAvail = nullptr;
  PendingIndicationQueue::CloseDrainedEvent();
}

// A handle of the worker's own to the named event, taken under g_QueueMutex, so the worker
// never reads g_hSensorEventAvail while a sink or a shutdown changes it, and a worker that
// outlives its object still waits on an open handle. Null when there is no event.
HANDLE DuplicateSensorEvent() noexcept {
  CQueueMutexHold hold;
  HANDLE duplicate = nullptr;
  if (g_hSensorEventAvail &&
      !DuplicateHandle(GetCurrentProcess(), g_hSensorEventAvail, GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    duplicate = nullptr;
  }
  return duplicate;
}

HRESULT HResultFromLastError() noexcept {
  DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : WBEM_E_FAILED;
}

// The worker thread's argument. The thread holds a module lock of its own for as long as it
// runs, so a worker that outlives its object keeps the module's code loaded.
struct CWorkerStart {
  CModuleLock mModuleLock;  // first, so it is given back after the worker's state is gone
  std::shared_ptr<CIndicationWorker> mWorker;
};

}  // namespace

// What the worker thread shares with its provider object. Shared ownership: a worker that
// has not ended within the stop time-out keeps this until it reaches its next wait and sees
// the stop event.
class CIndicationWorker {
 public:
  explicit CIndicationWorker(FillAlertIndicationFn fillAlert)
      : mFillAlert(fillAlert),
        mStopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        mStartedEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  void SetSink(IWbemObjectSink* sink) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mSink.get() != sink) mSink = sink;
  }
  void SetIndicationClass(IWbemClassObject* indicationClass) {
    std::lock_guard<std::mutex> hold(mLock);
    mIndicationClass = indicationClass;
  }
  // Takes the worker's own handle to the named event; before the thread starts.
  void SetSensorEvent(HANDLE sensorEvent) { mSensorEvent.reset(sensorEvent); }

  // The thread's body. Returns with the state at kThreadFinished.
  void Run() noexcept;

  HANDLE StopEvent() const noexcept { return mStopEvent.get(); }
  HANDLE StartedEvent() const noexcept { return mStartedEvent.get(); }
  LONG ThreadState() const noexcept { return mThreadState.load(); }

 private:
  // Takes the queued records one at a time and fires one indication for each, outside the
  // queue's lock.
  void Drain() noexcept;

  FillAlertIndicationFn mFillAlert;
  unique_handle mStopEvent;
  unique_handle mStartedEvent;
  unique_handle mSensorEvent;
  std::atomic<LONG> mThreadState{kThreadNotStarted};
  std::mutex mLock;  // guards mSink and mIndicationClass
  com_ptr<IWbemObjectSink> mSink;
  com_ptr<IWbemClassObject> mIndicationClass;
};

void CIndicationWorker::Run() noexcept {
  const HANDLE handles[2] = {mSensorEvent.get(), mStopEvent.get()};
  mThreadState.store(kThreadRunning);
  SetEvent(mStartedEvent.get());
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (;;) {
    const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0 + 1 || wait == WAIT_ABANDONED_0 + 1) break;
    if (wait != WAIT_OBJECT_0) {
      // No event to wait on (it could not be created): nothing will be queued, so the only
      // thing left to do is to end when told, without spinning.
      WaitForSingleObject(handles[1], INFINITE);
      break;
    }
    // Reset before draining: a record appended during the drain sets it again.
    ResetEvent(handles[0]);
    Drain();
  }
  if (SUCCEEDED(com)) CoUninitialize();
  mThreadState.store(kThreadFinished);
}

void CIndicationWorker::Drain() noexcept {
  DiskThresholdEvent record;
  while (PendingIndicationQueue::TakeFront(record)) {
    com_ptr<IWbemObjectSink> sink;
    com_ptr<IWbemClassObject> indicationClass;
    {
      std::lock_guard<std::mutex> hold(mLock);
      sink = mSink;
      indicationClass = mIndicationClass;
    }
    // A record whose indication fails is dropped; the next one is tried.
    (void)CQXDiskTIndProv::FireEvent(indicationClass.get(), sink.get(), record, mFillAlert);
    PendingIndicationQueue::RecordHandled();
  }
}

HRESULT CQXDiskTIndProv::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept {
  return CreateComInstance<CQXDiskTIndProv>(pUnkOuter, riid, ppv, FillAlertIndication, kWorkerStopTimeoutMs);
}

HRESULT CQXDiskTIndProv::CreateInstanceForTesting(FillAlertIndicationFn fillAlert, DWORD stopTimeoutMs, REFIID riid,
                                                  void** ppv) noexcept {
  return CreateComInstance<CQXDiskTIndProv>(nullptr, riid, ppv, fillAlert, stopTimeoutMs);
}

CQXDiskTIndProv::CQXDiskTIndProv(FillAlertIndicationFn fillAlert, DWORD stopTimeoutMs)
    : mStopTimeoutMs(stopTimeoutMs), mWorker(std::make_shared<CIndicationWorker>(fillAlert)) {
  AcquireSensorEvent();
}

CQXDiskTIndProv::~CQXDiskTIndProv() = default;

STDMETHODIMP CQXDiskTIndProv::AccessCheck(WBEM_CWSTR, WBEM_CWSTR, LONG lSidLength, const BYTE* pSid) {
  return platform::ComBarrier([&]() -> HRESULT {
    const HRESULT verdict = CheckSubscriberSid(lSidLength, pSid);
    if (FAILED(verdict)) return verdict;
    std::lock_guard<std::mutex> hold(mLock);
    if (mQueryParser) return WBEM_S_NO_ERROR;
    // The parser is WMI's own query analysis: a subscription is accepted only where it can
    // be created, and it is kept for the object's life.
    return CoCreateInstance(CLSID_WbemQuery, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemQuery,
                            mQueryParser.put_void());
  });
}

STDMETHODIMP CQXDiskTIndProv::Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* pNamespace, IWbemContext* pCtx,
                                         IWbemProviderInitSink* pInitSink) {
  if (!pNamespace || !pInitSink) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&]() -> HRESULT {
    {
      std::lock_guard<std::mutex> hold(mLock);
      if (mNamespace.get() != pNamespace) mNamespace = pNamespace;
    }
    // The WMI calls run outside the object's lock; what they fetched is stored under it.
    unique_bstr className(SysAllocString(kIndicationClassName));
    if (!className) return E_OUTOFMEMORY;
    com_ptr<IWbemClassObject> indicationClass;
    const HRESULT hr = pNamespace->GetObject(className.get(), 0, pCtx, indicationClass.put(), nullptr);
    if (FAILED(hr)) return hr;
    mWorker->SetIndicationClass(indicationClass.get());

    auto extendedStatus = std::unique_ptr<com_ptr<IWbemClassObject>>(new (std::nothrow) com_ptr<IWbemClassObject>());
    if (!extendedStatus) return WBEM_E_OUT_OF_MEMORY;
    unique_bstr statusName(SysAllocString(kExtendedStatusClassName));
    // The outcome is not examined: the definition is only kept while the provider lives.
    if (statusName) (void)pNamespace->GetObject(statusName.get(), 0, pCtx, extendedStatus->put(), nullptr);
    {
      std::lock_guard<std::mutex> hold(mLock);
      mExtendedStatus = std::move(extendedStatus);
    }
    pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
  });
}

STDMETHODIMP CQXDiskTIndProv::ProvideEvents(IWbemObjectSink* pSink, LONG) {
  if (!pSink) return WBEM_E_INVALID_PARAMETER;
  return platform::ComBarrier([&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(mLock);
    mWorker->SetSink(pSink);
    if (!mThread) {
      const HRESULT hr = StartWorker();
      if (FAILED(hr)) return hr;
    }
    pSink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  });
}

HRESULT CQXDiskTIndProv::StartWorker() noexcept {
  mWorker->SetSensorEvent(DuplicateSensorEvent());
  auto* parameter = new (std::nothrow) CWorkerStart;
  if (!parameter) return E_OUTOFMEMORY;
  parameter->mWorker = mWorker;
  mThread.reset(CreateThread(nullptr, 0, IndicationThread, parameter, 0, nullptr));
  if (!mThread) {
    const HRESULT hr = HResultFromLastError();
    delete parameter;
    return hr;
  }
  // Returns once the worker is running (or, should it end at once, has ended).
  const HANDLE started[2] = {mWorker->StartedEvent(), mThread.get()};
  WaitForMultipleObjects(2, started, FALSE, INFINITE);
  return WBEM_S_NO_ERROR;
}

DWORD WINAPI CQXDiskTIndProv::IndicationThread(LPVOID parameter) {
  std::unique_ptr<CWorkerStart> start(static_cast<CWorkerStart*>(parameter));
  start->mWorker->Run();
  return 0;
}

STDMETHODIMP CQXDiskTIndProv::GetClassInfo(ITypeInfo** ppTI) {
  return ModuleClassTypeInfo(CLSID_QXDiskTIndProv, ppTI);
}

LONG CQXDiskTIndProv::ThreadState() const noexcept { return mWorker->ThreadState(); }

void CQXDiskTIndProv::Shutdown() noexcept {
  mExtendedStatus.reset();
  SetEvent(mWorker->StopEvent());
  if (mThread) {
    // A worker still inside Indicate after the time-out keeps its shared state and ends at
    // its next wait; this object goes now.
    WaitForSingleObject(mThread.get(), mStopTimeoutMs);
    mThread.reset();
  }
  ReleaseSensorEvent();
}

HRESULT CQXDiskTIndProv::FireEvent(IWbemClassObject* indicationClass, IWbemObjectSink* sink,
                                   const DiskThresholdEvent& event, FillAlertIndicationFn fillAlert) noexcept {
  if (!indicationClass || !sink) return WBEM_E_INVALID_PARAMETER;
  com_ptr<IWbemClassObject> instance;
  HRESULT hr = indicationClass->SpawnInstance(0, instance.put());
  if (FAILED(hr)) return hr;
  if (!instance) return WBEM_E_FAILED;
  hr = FillDiskThresholdIndication(instance.get(), event, fillAlert);
  if (FAILED(hr)) return hr;
  IWbemClassObject* objects[1] = {instance.get()};
  hr = sink->Indicate(1, objects);
  if (SUCCEEDED(hr)) {
    CCommonLogEntry entry(g_Log);
    g_Log.SetFunctionName(TEXT("CQXDiskTIndProv::FireEvent"));
    g_Log.LogInfo(TEXT("Indication has been sent."));
  }
  return hr;
}
