// WMI provider interfaces: initialisation, event providers, event consumer providers, with
// their documented IIDs. Methods in their documented (vtable) order.
#pragma once

#include "wbemcli.h"

typedef LPWSTR WBEM_WSTR;
typedef LPCWSTR WBEM_CWSTR;

// Initialisation status a provider reports through IWbemProviderInitSink::SetStatus.
typedef enum tag_WBEM_PROVIDER_REQUIREMENTS_TYPE : LONG {
  WBEM_REQUIREMENTS_START_POSTFILTER = 0,
  WBEM_REQUIREMENTS_STOP_POSTFILTER = 1,
  WBEM_REQUIREMENTS_RECHECK_SUBSCRIPTIONS = 2,
} WBEM_PROVIDER_REQUIREMENTS_TYPE;

// Flags of IWbemEventProvider::ProvideEvents and the provider's registration.
typedef enum tag_WBEM_PROVIDER_FLAGS : LONG {
  WBEM_FLAG_OWNER_UPDATE = 0x10000,
} WBEM_PROVIDER_FLAGS;

DEFINE_GUID(IID_IWbemProviderInit, 0x1BE41572, 0x91DD, 0x11D1, 0xAE, 0xB2, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20);
DEFINE_GUID(IID_IWbemProviderInitSink, 0x1BE41571, 0x91DD, 0x11D1, 0xAE, 0xB2, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20);
DEFINE_GUID(IID_IWbemEventProvider, 0xE245105B, 0xB06E, 0x11D0, 0xAD, 0x61, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF);
DEFINE_GUID(IID_IWbemEventProviderQuerySink, 0x580ACAF8, 0xFA1C, 0x11D0, 0xAD, 0x72, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF);
DEFINE_GUID(IID_IWbemEventProviderSecurity, 0x631F7D96, 0xD993, 0x11D2, 0xB3, 0x39, 0x00, 0x10, 0x5A, 0x1F, 0x4A, 0xAF);
DEFINE_GUID(IID_IWbemProviderIdentity, 0x631F7D97, 0xD993, 0x11D2, 0xB3, 0x39, 0x00, 0x10, 0x5A, 0x1F, 0x4A, 0xAF);
DEFINE_GUID(IID_IWbemEventConsumerProvider, 0xE246107A, 0xB06E, 0x11D0, 0xAD, 0x61, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF);
DEFINE_GUID(IID_IWbemUnboundObjectSink, 0xE246107B, 0xB06E, 0x11D0, 0xAD, 0x61, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF);

// WMI's side of a provider's initialisation: SetStatus(WBEM_S_INITIALIZED, 0) on success.
struct IWbemProviderInitSink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetStatus(LONG lStatus, LONG lFlags) = 0;
};
QX_BIND_UUIDOF(IWbemProviderInitSink, IID_IWbemProviderInitSink);

// Called once after the provider's object is created.
struct IWbemProviderInit : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                                               IWbemServices* pNamespace, IWbemContext* pCtx,
                                               IWbemProviderInitSink* pInitSink) = 0;
};
QX_BIND_UUIDOF(IWbemProviderInit, IID_IWbemProviderInit);

// An event provider: keeps the sink and calls Indicate when events occur.
struct IWbemEventProvider : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ProvideEvents(IWbemObjectSink* pSink, LONG lFlags) = 0;
};
QX_BIND_UUIDOF(IWbemEventProvider, IID_IWbemEventProvider);

// Optional: tells an event provider which subscriptions concern it.
struct IWbemEventProviderQuerySink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE NewQuery(ULONG dwId, WBEM_WSTR wszQueryLanguage, WBEM_WSTR wszQuery) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelQuery(ULONG dwId) = 0;
};
QX_BIND_UUIDOF(IWbemEventProviderQuerySink, IID_IWbemEventProviderQuerySink);

// Optional: lets an event provider refuse a subscriber. pSid is NULL for temporary consumers.
struct IWbemEventProviderSecurity : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AccessCheck(WBEM_CWSTR wszQueryLanguage, WBEM_CWSTR wszQuery, LONG lSidLength,
                                                const BYTE* pSid) = 0;
};
QX_BIND_UUIDOF(IWbemEventProviderSecurity, IID_IWbemEventProviderSecurity);

// Optional: hands a provider its registration object.
struct IWbemProviderIdentity : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetRegistrationObject(LONG lFlags, IWbemClassObject* pProvReg) = 0;
};
QX_BIND_UUIDOF(IWbemProviderIdentity, IID_IWbemProviderIdentity);

// The sink of one logical consumer: receives batches of events matching its filters.
struct IWbemUnboundObjectSink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE IndicateToConsumer(IWbemClassObject* pLogicalConsumer, LONG lNumObjects,
                                                       IWbemClassObject** apObjects) = 0;
};
QX_BIND_UUIDOF(IWbemUnboundObjectSink, IID_IWbemUnboundObjectSink);

// An event consumer provider: maps a logical consumer instance to its sink.
struct IWbemEventConsumerProvider : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE FindConsumer(IWbemClassObject* pLogicalConsumer,
                                                 IWbemUnboundObjectSink** ppConsumer) = 0;
};
QX_BIND_UUIDOF(IWbemEventConsumerProvider, IID_IWbemEventConsumerProvider);
