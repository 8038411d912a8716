// Fakes for the indication provider's tests: an indication class whose instances are property
// bags, an event sink that records what it receives and can fail or block, an init sink, a
// module object that counts locks, and the WMI query parser class.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <inprocserver.h>

#include "testing/wbem_object_stub.h"
#include "wmi/tests/support/wbem_fakes.h"
#include "wmi/wide_string.h"
#include "wmi/wmi_platform.h"

namespace providertest {

std::string Narrow(const CWideString& text);
CWideString Widen(const std::string& text);

// One property's value as text: the string, "NULL" for VT_NULL or VT_EMPTY, "<vt N>" else.
std::string RenderVariant(const VARIANT& value);

// A class definition (IsClass) or an instance: a bag of named VARIANTs, names compared
// without regard to case. SpawnInstance gives an empty instance of the same bag type.
// Put of a name listed in failPut fails with WBEM_E_TYPE_MISMATCH. Self-deleting; counts
// the live objects so tests see that every instance was released.
class CBagObject : public ComObject<qxtesting::WbemClassObjectStub> {
 public:
  static com_ptr<CBagObject> MakeClass(HRESULT spawnResult = WBEM_S_NO_ERROR);
  static LONG LiveObjects();

  explicit CBagObject(HRESULT spawnResult);

  // Snapshot of the properties as text, by name as written.
  std::map<std::string, std::string> Properties() const;
  void FailPut(const std::string& name);
  CBagObject& SetString(const std::string& name, const std::string& value);

  STDMETHODIMP Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override;
  STDMETHODIMP Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE type) override;
  STDMETHODIMP SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) override;

 private:
  ~CBagObject() override;

  HRESULT mSpawnResult;
  mutable std::mutex mLock;
  std::vector<std::pair<CWideString, unique_variant>> mProperties;
  std::vector<std::string> mFailPut;
};

// An event sink: keeps a snapshot of the properties of every object indicated, answers
// Indicate with `result`, and, while blocked, holds each Indicate until Unblock.
class CRecordingSink : public wmitest::CountedFake<IWbemObjectSink> {
 public:
  CRecordingSink() {}

  void SetResult(HRESULT result);
  void Block();
  void Unblock();
  // Waits (without time limit: a hang is the failure) until `count` Indicate calls began.
  void WaitForCalls(size_t count);

  std::vector<std::map<std::string, std::string>> Received() const;
  size_t Calls() const;
  std::vector<std::vector<LONG>> StatusCalls() const;  // {flags, hr, string?, object?}

  STDMETHODIMP Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override;
  STDMETHODIMP SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam, IWbemClassObject* pObjParam) override;

 private:
  mutable std::mutex mLock;
  std::condition_variable mChanged;
  HRESULT mResult = WBEM_S_NO_ERROR;
  bool mBlocked = false;
  size_t mCalls = 0;
  std::vector<std::map<std::string, std::string>> mReceived;
  std::vector<std::vector<LONG>> mStatus;
};

class CFakeInitSink : public wmitest::CountedFake<IWbemProviderInitSink> {
 public:
  CFakeInitSink() {}
  STDMETHODIMP SetStatus(LONG lStatus, LONG lFlags) override {
    std::lock_guard<std::mutex> hold(mLock);
    mCalls.push_back({lStatus, lFlags});
    return WBEM_S_NO_ERROR;
  }
  std::vector<std::pair<LONG, LONG>> Calls() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mCalls;
  }

 private:
  mutable std::mutex mLock;
  std::vector<std::pair<LONG, LONG>> mCalls;
};

// The module object for one test: counts locks and lets a test wait until none is held.
class CTestModule : public CServerModule {
 public:
  CTestModule() { g_pServerModule = this; }
  ~CTestModule() override { g_pServerModule = nullptr; }

  LONG Lock() noexcept override;
  LONG Unlock() noexcept override;
  HRESULT GetClassTypeInfo(REFCLSID, ITypeInfo**) noexcept override { return E_NOTIMPL; }
  void WaitUntilUnlocked();

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
};

// Serves CLSID_WbemQuery in this process for the object's life; creation answers `result`
// (success gives a parser that supports nothing; the provider only holds it).
class ScopedQueryParserClass {
 public:
  explicit ScopedQueryParserClass(HRESULT result = S_OK);
  ~ScopedQueryParserClass();
  ScopedQueryParserClass(const ScopedQueryParserClass&) = delete;
  ScopedQueryParserClass& operator=(const ScopedQueryParserClass&) = delete;

  void SetResult(HRESULT result) { mFactory.mResult = result; }
  int Creations() const { return mFactory.mCreated.load(); }
  LONG ParserRefs() const { return mFactory.mParser.ExtraRefs(); }

 private:
  class Parser : public wmitest::CountedFake<IWbemQuery> {
   public:
    Parser() {}
    STDMETHODIMP Empty() override { return WBEM_S_NO_ERROR; }
    STDMETHODIMP SetLanguageFeatures(LONG, ULONG, ULONG*) override { return WBEM_E_NOT_SUPPORTED; }
    STDMETHODIMP TestLanguageFeatures(LONG, ULONG*, ULONG*) override { return WBEM_E_NOT_SUPPORTED; }
    STDMETHODIMP Parse(LPCWSTR, LPCWSTR, ULONG) override { return WBEM_E_NOT_SUPPORTED; }
    STDMETHODIMP GetAnalysis(ULONG, ULONG, LPVOID*) override { return WBEM_E_NOT_SUPPORTED; }
    STDMETHODIMP FreeMemory(LPVOID) override { return WBEM_E_NOT_SUPPORTED; }
    STDMETHODIMP GetQueryInfo(ULONG, ULONG, ULONG, LPVOID) override { return WBEM_E_NOT_SUPPORTED; }
  };
  class Factory : public wmitest::CountedFake<IClassFactory> {
   public:
    Factory() {}
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    std::atomic<HRESULT> mResult{S_OK};
    std::atomic<int> mCreated{0};
    Parser mParser;
  };
  Factory mFactory;
  DWORD mCookie = 0;
};

// The lines of this machine's diagnostic log, without their time stamps.
std::vector<std::string> DiagnosticLogLines();

// Threads of this process, from /proc/self/task.
size_t ThreadCount();
// Whether the count comes down to `expected` within a few seconds: a thread whose handle
// has signalled its end still takes a moment to leave /proc, and no event tells when.
bool WaitForThreadCount(size_t expected);

}  // namespace providertest
