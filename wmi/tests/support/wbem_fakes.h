// GMock fakes of the WMI client interfaces, for tests that must inject a fault (a failed
// connection, a time-out, several rows, an unusual VARIANT type). Header-only so the tests
// of every folder above wmi/ can use them. Each fake counts its references; the test owns
// the object (the count starts at 1 for the test's own reference), so a test can check
// that every reference the code under test took was given back.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>


#include "testing/owned_com_object.h"
#include "wmi/wide_string.h"
#include "wmi/wmi_platform.h"

namespace wmitest {

// Each fake is owned by its test, which can check that every reference the code under test
// took was given back (ExtraRefs() is 0).
template <class Interface>
using CountedFake = qxtesting::OwnedComObject<Interface>;

class MockWbemClassObject : public CountedFake<IWbemClassObject> {
 public:
  MockWbemClassObject() {}
  MOCK_METHOD(HRESULT, GetQualifierSet, (IWbemQualifierSet**), (override));
  MOCK_METHOD(HRESULT, Get, (LPCWSTR, LONG, VARIANT*, CIMTYPE*, LONG*), (override));
  MOCK_METHOD(HRESULT, Put, (LPCWSTR, LONG, VARIANT*, CIMTYPE), (override));
  MOCK_METHOD(HRESULT, Delete, (LPCWSTR), (override));
  MOCK_METHOD(HRESULT, GetNames, (LPCWSTR, LONG, VARIANT*, SAFEARRAY**), (override));
  MOCK_METHOD(HRESULT, BeginEnumeration, (LONG), (override));
  MOCK_METHOD(HRESULT, Next, (LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*), (override));
  MOCK_METHOD(HRESULT, EndEnumeration, (), (override));
  MOCK_METHOD(HRESULT, GetPropertyQualifierSet, (LPCWSTR, IWbemQualifierSet**), (override));
  MOCK_METHOD(HRESULT, Clone, (IWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, GetObjectText, (LONG, BSTR*), (override));
  MOCK_METHOD(HRESULT, SpawnDerivedClass, (LONG, IWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, SpawnInstance, (LONG, IWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, CompareTo, (LONG, IWbemClassObject*), (override));
  MOCK_METHOD(HRESULT, GetPropertyOrigin, (LPCWSTR, BSTR*), (override));
  MOCK_METHOD(HRESULT, InheritsFrom, (LPCWSTR), (override));
  MOCK_METHOD(HRESULT, GetMethod, (LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, PutMethod, (LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*), (override));
  MOCK_METHOD(HRESULT, DeleteMethod, (LPCWSTR), (override));
  MOCK_METHOD(HRESULT, BeginMethodEnumeration, (LONG), (override));
  MOCK_METHOD(HRESULT, NextMethod, (LONG, BSTR*, IWbemClassObject**, IWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, EndMethodEnumeration, (), (override));
  MOCK_METHOD(HRESULT, GetMethodQualifierSet, (LPCWSTR, IWbemQualifierSet**), (override));
  MOCK_METHOD(HRESULT, GetMethodOrigin, (LPCWSTR, BSTR*), (override));
};

class MockEnumWbemClassObject : public CountedFake<IEnumWbemClassObject> {
 public:
  MockEnumWbemClassObject() {}
  MOCK_METHOD(HRESULT, Reset, (), (override));
  MOCK_METHOD(HRESULT, Next, (LONG, ULONG, IWbemClassObject**, ULONG*), (override));
  MOCK_METHOD(HRESULT, NextAsync, (ULONG, IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, Clone, (IEnumWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, Skip, (LONG, ULONG), (override));
};

class MockWbemServices : public CountedFake<IWbemServices> {
 public:
  MockWbemServices() {}
  MOCK_METHOD(HRESULT, OpenNamespace, (const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**),
              (override));
  MOCK_METHOD(HRESULT, CancelAsyncCall, (IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, QueryObjectSink, (LONG, IWbemObjectSink**), (override));
  MOCK_METHOD(HRESULT, GetObject, (const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**),
              (override));
  MOCK_METHOD(HRESULT, GetObjectAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, PutClass, (IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**), (override));
  MOCK_METHOD(HRESULT, PutClassAsync, (IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, DeleteClass, (const BSTR, LONG, IWbemContext*, IWbemCallResult**), (override));
  MOCK_METHOD(HRESULT, DeleteClassAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, CreateClassEnum, (const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, CreateClassEnumAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, PutInstance, (IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**), (override));
  MOCK_METHOD(HRESULT, PutInstanceAsync, (IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, DeleteInstance, (const BSTR, LONG, IWbemContext*, IWbemCallResult**), (override));
  MOCK_METHOD(HRESULT, DeleteInstanceAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, CreateInstanceEnum, (const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, CreateInstanceEnumAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*), (override));
  MOCK_METHOD(HRESULT, ExecQuery, (const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**),
              (override));
  MOCK_METHOD(HRESULT, ExecQueryAsync, (const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*),
              (override));
  MOCK_METHOD(HRESULT, ExecNotificationQuery,
              (const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**), (override));
  MOCK_METHOD(HRESULT, ExecNotificationQueryAsync, (const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*),
              (override));
  MOCK_METHOD(HRESULT, ExecMethod,
              (const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**,
               IWbemCallResult**),
              (override));
  MOCK_METHOD(HRESULT, ExecMethodAsync,
              (const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*), (override));
};

class MockWbemLocator : public CountedFake<IWbemLocator> {
 public:
  MockWbemLocator() {}
  MOCK_METHOD(HRESULT, ConnectServer,
              (const BSTR, const BSTR, const BSTR, const BSTR, LONG, const BSTR, IWbemContext*, IWbemServices**),
              (override));
};

// Serves `locator` as CLSID_WbemAdministrativeLocator to CoCreateInstance in this process
// for the lifetime of the object. Records the CLSCTX the class was asked for.
class ScopedFakeLocator {
 public:
  explicit ScopedFakeLocator(IWbemLocator* pLocator) : mFactory(pLocator) {
    HRESULT hr = CoRegisterClassObject(CLSID_WbemAdministrativeLocator, &mFactory, CLSCTX_INPROC_SERVER,
                                       REGCLS_MULTIPLEUSE, &mCookie);
    EXPECT_EQ(hr, S_OK) << "registering the fake locator";
  }
  ~ScopedFakeLocator() { CoRevokeClassObject(mCookie); }
  ScopedFakeLocator(const ScopedFakeLocator&) = delete;
  ScopedFakeLocator& operator=(const ScopedFakeLocator&) = delete;

  int CreateCount() const { return mFactory.mCreated.load(); }

 private:
  class Factory : public CountedFake<IClassFactory> {
   public:
    explicit Factory(IWbemLocator* pLocator) : mLocator(pLocator) {}
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (pOuter) return CLASS_E_NOAGGREGATION;
      ++mCreated;
      return mLocator->QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    IWbemLocator* mLocator;
    std::atomic<int> mCreated{0};
  };

  Factory mFactory;
  DWORD mCookie = 0;
};

// Action for IEnumWbemClassObject::Next: hands out `objects` (one reference each) with `hr`.
inline auto ReturnObjects(std::vector<IWbemClassObject*> objects, HRESULT hr) {
  return [objects, hr](LONG, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) -> HRESULT {
    EXPECT_LE(objects.size(), uCount);
    ULONG n = 0;
    for (IWbemClassObject* p : objects) {
      if (n == uCount) break;
      p->AddRef();
      apObjects[n++] = p;
    }
    *puReturned = n;
    return hr;
  };
}

// Action for IWbemClassObject::Get: copies `value` into the VARIANT out-argument.
inline auto ReturnVariant(const VARIANT& value, HRESULT hr = WBEM_S_NO_ERROR) {
  auto holder = std::make_shared<unique_variant>();
  EXPECT_EQ(holder->copy_from(&value), S_OK);
  return [holder, hr](LPCWSTR, LONG, VARIANT* pVal, CIMTYPE*, LONG*) -> HRESULT {
    if (pVal) {
      EXPECT_EQ(VariantCopy(pVal, holder->get()), S_OK);
    }
    return hr;
  };
}

// Matches a wide C string or BSTR equal to `expected`.
MATCHER_P(WideStrEq, expected, "") {
  return arg != nullptr && CWideString(arg) == CWideString(expected);
}

// One COM apartment (the multithreaded one) for the calling thread, for the test's scope.
class ScopedComInit {
 public:
  ScopedComInit() : mHr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ScopedComInit() {
    if (SUCCEEDED(mHr)) CoUninitialize();
  }
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;
  HRESULT result() const { return mHr; }

 private:
  HRESULT mHr;
};

}  // namespace wmitest
