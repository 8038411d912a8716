// Plain fakes of WMI objects for tests that build event batches and query results by hand:
// a class object holding a property bag, and an enumerator over a fixed list of objects.
// Both are ordinary COM objects (ComObject): they delete themselves on their last Release,
// so they can be handed to code that keeps references. Thread-safe for concurrent reads.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include <comobject.h>

#include "testing/wbem_object_stub.h"
#include "wmi/wide_string.h"
#include "wmi/wmi_platform.h"

namespace wmitest {

// An IWbemClassObject that answers Get from a bag of named VARIANTs (names compared without
// regard to case, as WMI does). A name not in the bag gives WBEM_E_NOT_FOUND; the other
// methods are not supported. Create with Make(); fill before sharing between threads.
class CFakeClassObject : public ComObject<qxtesting::WbemClassObjectStub> {
 public:
  static com_ptr<CFakeClassObject> Make() { return MakeComObject<CFakeClassObject>(); }

  CFakeClassObject& SetString(const CWideString& name, const CWideString& text) {
    unique_variant v;
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return Set(name, std::move(v));
  }
  CFakeClassObject& SetUInt32(const CWideString& name, UINT32 value) {
    unique_variant v;
    v->vt = VT_I4;  // WMI's form of uint32
    v->lVal = static_cast<LONG>(value);
    return Set(name, std::move(v));
  }
  CFakeClassObject& SetNull(const CWideString& name) {
    unique_variant v;
    v->vt = VT_NULL;
    return Set(name, std::move(v));
  }
  CFakeClassObject& SetObject(const CWideString& name, IUnknown* pObject) {
    unique_variant v;
    v->vt = VT_UNKNOWN;
    v->punkVal = pObject;
    if (pObject) pObject->AddRef();
    return Set(name, std::move(v));
  }
  CFakeClassObject& Set(const CWideString& name, unique_variant value) {
    for (auto& entry : mProperties) {
      if (_wcsicmp(entry.first.c_str(), name.c_str()) == 0) {
        entry.second = std::move(value);
        return *this;
      }
    }
    mProperties.emplace_back(name, std::move(value));
    return *this;
  }
  // Get calls seen, for tests that check what was read.
  int GetCalls() const { return mGetCalls.load(); }

  STDMETHODIMP Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    ++mGetCalls;
    if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    for (const auto& entry : mProperties) {
      if (_wcsicmp(entry.first.c_str(), wszName) != 0) continue;
      if (pVal) {
        VariantInit(pVal);
        HRESULT hr = VariantCopy(pVal, entry.second.get());
        if (FAILED(hr)) return hr;
      }
      if (pType) *pType = CIM_EMPTY;
      if (plFlavor) *plFlavor = 0;
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

 private:
  std::vector<std::pair<CWideString, unique_variant>> mProperties;
  std::atomic<int> mGetCalls{0};
};

// A forward-only enumerator over `rows`, delivered in batches of the size asked for; once
// they are used up, Next answers `endCode` (WBEM_S_FALSE normally; WBEM_S_TIMEDOUT or a
// failure to inject a fault) with no objects.
class CFakeEnumerator : public ComObject<IEnumWbemClassObject> {
 public:
  static com_ptr<IEnumWbemClassObject> Make(std::vector<com_ptr<IWbemClassObject>> rows,
                                            HRESULT endCode = WBEM_S_FALSE) {
    return MakeComObject<CFakeEnumerator>(std::move(rows), endCode);
  }
  CFakeEnumerator(std::vector<com_ptr<IWbemClassObject>> rows, HRESULT endCode)
      : mRows(std::move(rows)), mEndCode(endCode) {}

  STDMETHODIMP Next(LONG, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override {
    if (!apObjects || !puReturned) return WBEM_E_INVALID_PARAMETER;
    ULONG n = 0;
    while (n < uCount && mNext < mRows.size()) {
      mRows[mNext].copy_to(&apObjects[n]);
      ++n;
      ++mNext;
    }
    *puReturned = n;
    if (n == uCount) return WBEM_S_NO_ERROR;
    if (n > 0 && FAILED(mEndCode)) return WBEM_S_NO_ERROR;  // the failure shows on the next call
    return mEndCode;
  }
  STDMETHODIMP Reset() override { return WBEM_E_INVALID_OPERATION; }
  STDMETHODIMP NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP Clone(IEnumWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP Skip(LONG, ULONG) override { return WBEM_E_NOT_SUPPORTED; }

 private:
  std::vector<com_ptr<IWbemClassObject>> mRows;
  size_t mNext = 0;
  HRESULT mEndCode;
};

}  // namespace wmitest
