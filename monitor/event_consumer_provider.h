// CQXDiskTEventConsProv: the module's event consumer provider. WMI creates it for the
// permanent consumers of class DiskThreshEventConsumer, initialises it once (which re-arms
// the flag tables with every logical disk present) and asks it for a sink per logical
// consumer.
#pragma once

#include <inprocserver.h>
#include <ocidl.h>

#include "wmi/wmi_platform.h"

// {983B5F27-AFDF-49F0-8C39-447DD6CF9325}
DEFINE_GUID(CLSID_QXDiskTEventConsProv, 0x983B5F27, 0xAFDF, 0x49F0, 0x8C, 0x39, 0x44, 0x7D, 0xD6, 0xCF, 0x93, 0x25);
class CQXDiskTEventConsProv;
QX_BIND_UUIDOF(CQXDiskTEventConsProv, CLSID_QXDiskTEventConsProv);

constexpr const WCHAR* DISK_THRESHOLD_CONSUMER_CLASS = TEXT("DiskThreshEventConsumer");

// The interface table, in the order QueryInterface answers (IUnknown resolves to the first).
class CQXDiskTEventConsProv final
    : public ComObject<IWbemEventConsumerProvider, IWbemProviderInit, IProvideClassInfo> {
 public:
  // The class factory's creation routine: CLASS_E_NOAGGREGATION for an outer object,
  // E_OUTOFMEMORY, a failure of the internal lock's set-up, or the QueryInterface result
  // for `riid`; on every failure the object is destroyed again and *ppv is null.
  static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept;

  CQXDiskTEventConsProv() noexcept = default;
  // The creation step after the module lock: the internal lock's set-up, whose failure is
  // returned.
  HRESULT FinalConstruct() noexcept;

  // IWbemProviderInit: keeps the namespace, reports WBEM_S_INITIALIZED at once, then
  // re-arms the flag tables with the logical disks of root\CIMv2. Always WBEM_S_NO_ERROR.
  STDMETHODIMP Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                          IWbemServices* pNamespace, IWbemContext* pCtx, IWbemProviderInitSink* pInitSink) override;

  // IWbemEventConsumerProvider: a new sink for every logical consumer of class
  // DiskThreshEventConsumer (any letter case); WBEM_E_NOT_FOUND for other classes.
  STDMETHODIMP FindConsumer(IWbemClassObject* pLogicalConsumer, IWbemUnboundObjectSink** ppConsumer) override;

  // IProvideClassInfo: the class's type information from the module's type library.
  STDMETHODIMP GetClassInfo(ITypeInfo** ppTI) override;

 private:
  ~CQXDiskTEventConsProv() override;

  // First member: given back last, after everything else of the object is gone.
  CModuleLock mModuleLock;
  com_ptr<IWbemServices> mNamespace;
  // Initialised at creation, deleted at destruction; none of the object's methods needs it.
  CRITICAL_SECTION mLock = {};
  bool mLockInitialized = false;
};
