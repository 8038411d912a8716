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
  return CreateComInstance<CQXDiskTEventConsProv>(pUnkOuter, riid, ppv);
}

HRESULT CQXDiskTEventConsProv::FinalConstruct() noexcept {
  if (!InitializeCriticalSectionAndSpinCount(&mLock, 0)) {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_OUTOFMEMORY;
  }
  mLockInitialized = true;
  return S_OK;
}

CQXDiskTEventConsProv::~CQXDiskTEventConsProv() {
  if (mLockInitialized) DeleteCriticalSection(&mLock);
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
