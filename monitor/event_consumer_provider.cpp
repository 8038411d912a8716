#include "monitor/event_consumer_provider.h"

#include <new>

#include "monitor/event_consumer_sink.h"
#include "monitor/threshold_lists.h"
#include "wmi/wmi_property.h"
#include "wmi/wmi_query.h"

namespace {

constexpr const WCHAR* DISK_NAMESPACE = TEXT("root\\CIMv2");
constexpr const WCHAR* DISK_QUERY = TEXT("SELECT * FROM Win32_PerfFormattedData_PerfDisk_LogicalDisk");

// The names of the logical disks present now, in the order WMI returns them; rows without
// a readable Name are skipped. A failed query gives none; when memory runs out, those read
// so far.
CWideStringList ReadLogicalDiskNames() noexcept {
  CWideStringList names;
  try {
    CWideString query(DISK_QUERY);  // ExecWmiQuery upper-cases its query in place
    CWmiObjectList rows;
    ExecWmiQuery(DISK_NAMESPACE, query.data(), rows);
    for (const com_ptr<IWbemClassObject>& row : rows) {
      CWideString name;
      if (SUCCEEDED(GetStringProperty(row.get(), TEXT("Name"), name))) names.push_back(std::move(name));
    }
  } catch (const std::bad_alloc&) {
  }
  return names;
}

// Whether `className` is the consumer class, in any letter case. A name with a null
// character inside is another class, whatever precedes the null.
bool IsDiskThresholdConsumerClass(const CWideString& className) noexcept {
  if (ContainsNullCharacter(className)) return false;
  return _wcsicmp(className.c_str(), DISK_THRESHOLD_CONSUMER_CLASS) == 0;
}

}  // namespace

HRESULT CQXDiskTEventConsProv::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  CQXDiskTEventConsProv* provider = new (std::nothrow) CQXDiskTEventConsProv();
  if (!provider) return E_OUTOFMEMORY;
  // Hold a reference of our own while the object is set up: the failure paths' Release
  // destroys it.
  provider->AddRef();
  HRESULT hr = S_OK;
  if (InitializeCriticalSectionAndSpinCount(&provider->mLock, 0)) {
    provider->mLockInitialized = true;
    hr = provider->QueryInterface(riid, ppv);
  } else {
    DWORD error = GetLastError();
    hr = error ? HRESULT_FROM_WIN32(error) : E_OUTOFMEMORY;
  }
  provider->Release();
  return hr;
}

CQXDiskTEventConsProv::~CQXDiskTEventConsProv() {
  if (mLockInitialized) DeleteCriticalSection(&mLock);
}

STDMETHODIMP CQXDiskTEventConsProv::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWbemEventConsumerProvider)) {
    *ppv = static_cast<IWbemEventConsumerProvider*>(this);
  } else if (IsEqualIID(riid, IID_IWbemProviderInit)) {
    *ppv = static_cast<IWbemProviderInit*>(this);
  } else if (IsEqualIID(riid, IID_IProvideClassInfo)) {
    *ppv = static_cast<IProvideClassInfo*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CQXDiskTEventConsProv::AddRef() { return ++mRefCount; }

STDMETHODIMP_(ULONG) CQXDiskTEventConsProv::Release() {
  ULONG count = --mRefCount;
  if (count == 0) delete this;
  return count;
}

STDMETHODIMP CQXDiskTEventConsProv::Initialize(LPWSTR /*wszUser*/, LONG /*lFlags*/, LPWSTR /*wszNamespace*/,
                                               LPWSTR /*wszLocale*/, IWbemServices* pNamespace,
                                               IWbemContext* /*pCtx*/, IWbemProviderInitSink* pInitSink) {
  if (mNamespace.get() != pNamespace) mNamespace = pNamespace;  // the new reference first, then the old one goes
  // Initialised before the tables are loaded: nothing below can fail the provider.
  if (pInitSink) pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
  ResetThreshLists(ReadLogicalDiskNames());
  return WBEM_S_NO_ERROR;
}

STDMETHODIMP CQXDiskTEventConsProv::FindConsumer(IWbemClassObject* pLogicalConsumer,
                                                 IWbemUnboundObjectSink** ppConsumer) {
  if (!ppConsumer) return WBEM_E_INVALID_PARAMETER;
  *ppConsumer = nullptr;
  if (!pLogicalConsumer) return WBEM_E_INVALID_PARAMETER;
  CWideString className;
  HRESULT hr = GetStringProperty(pLogicalConsumer, TEXT("__CLASS"), className);
  if (FAILED(hr)) return hr;
  if (!IsDiskThresholdConsumerClass(className)) return WBEM_E_NOT_FOUND;
  CEventConsumerSink* sink = CEventConsumerSink::Create();
  if (!sink) return E_OUTOFMEMORY;
  sink->AddRef();
  hr = sink->QueryInterface(IID_IWbemUnboundObjectSink, reinterpret_cast<void**>(ppConsumer));
  sink->Release();  // WMI's reference is the one left
  return hr;
}

STDMETHODIMP CQXDiskTEventConsProv::GetClassInfo(ITypeInfo** ppTI) {
  return ModuleClassTypeInfo(CLSID_QXDiskTEventConsProv, ppTI);
}
