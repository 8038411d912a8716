// A provider module for the service's end-to-end tests, written as a provider module is: plain
// COM code against the platform's headers, loaded by the service through HKCR\CLSID. It holds
// an event provider (QXTestFire makes it indicate one QX_Alert), an event consumer provider
// whose sinks record the PercentFreeSpace of each event's TargetInstance (QXTestConsumed), and
// an instance provider of QX_ModuleDisk (QXTestSetDisk sets its disks).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>
#include <holders.h>
#include <inprocserver.h>
#include <objbase.h>
#include <wbemcli.h>
#include <wbemprov.h>

#include "testing/test_server_module.h"

// {7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F01}
static const CLSID kEventProvClsid = {0x7D2E1A40, 0x3C5B, 0x4F60, {0x9A, 0x71, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x01}};
// {7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F02}
static const CLSID kConsProvClsid = {0x7D2E1A40, 0x3C5B, 0x4F60, {0x9A, 0x71, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x02}};

// {7D2E1A40-3C5B-4F60-9A71-2B3C4D5E6F03}
static const CLSID kInstProvClsid = {0x7D2E1A40, 0x3C5B, 0x4F60, {0x9A, 0x71, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x03}};

namespace {

// Kept in the order in which the disks were first set, which is also the order an enumeration
// delivers them.
std::vector<std::pair<std::u16string, LONG>> g_disks;  // QX_ModuleDisk instances (g_mutex)

// What the module's sinks and providers share with the exports.
std::mutex g_mutex;
// Owns one reference, taken in ProvideEvents. It is given up when a later ProvideEvents replaces
// the sink or when QXTestReset runs.
IWbemObjectSink* g_eventSink = nullptr;      // held while an event provider is providing
// Owns the reference that GetObject returned. A later Initialize replaces it and QXTestReset drops
// it.
IWbemClassObject* g_alertClass = nullptr;    // QX_Alert, fetched at Initialize
// One flat list across batches. An event without a readable value adds nothing, so this can hold
// fewer entries than the batch sizes add up to.
std::vector<LONG> g_consumed;                // PercentFreeSpace of each TargetInstance
// Gets one entry per IndicateToConsumer call, even when no value could be read from that batch.
std::vector<LONG> g_batches;                 // sizes of the batches received

// Defined above the class factories, so within this file it is constructed before them and
// destroyed after them.
qxtesting::CTestServerModule g_module;

// An object of this module: holds a module lock for its life.
template <class... Interfaces>
class CModuleObject : public ComObject<Interfaces...> {
  CModuleLock mModuleLock;
};

// Keeps its state in the globals rather than in members, because QXTestFire is a plain export with
// no pointer to a provider. Both Initialize and ProvideEvents must have succeeded before an event
// can be fired.
class CTestEventProv final : public CModuleObject<IWbemProviderInit, IWbemEventProvider> {
 public:
  STDMETHODIMP Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* pNamespace, IWbemContext* pCtx,
                          IWbemProviderInitSink* pInitSink) override {
    if (!pNamespace || !pInitSink) return WBEM_E_INVALID_PARAMETER;
    unique_bstr name(SysAllocString(TEXT("QX_Alert")));
    IWbemClassObject* cls = nullptr;
    // Called before g_mutex is taken, so the lock is not held during a call into the service.
    HRESULT hr = pNamespace->GetObject(name.get(), 0, pCtx, &cls, nullptr);
    if (FAILED(hr)) return hr;
    {
      std::lock_guard lock(g_mutex);
      // GetObject already handed over a reference, so cls is stored without AddRef. The class kept
      // from an earlier Initialize has to be released first or it would leak.
      if (g_alertClass) g_alertClass->Release();
      g_alertClass = cls;
    }
    // Success is reported after the class is stored, so that the service does not learn of a ready
    // provider while g_alertClass is still unset.
    pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
  }
  STDMETHODIMP ProvideEvents(IWbemObjectSink* pSink, LONG) override {
    if (!pSink) return WBEM_E_INVALID_PARAMETER;
    // The pointer outlives this call, so COM rules require a reference of our own. Taking it
    // before the old sink is released also covers the same sink being passed twice: its count
    // cannot reach zero in between.
    pSink->AddRef();
    std::lock_guard lock(g_mutex);
    if (g_eventSink) g_eventSink->Release();
    g_eventSink = pSink;
    return WBEM_S_NO_ERROR;
  }
};

// Has no state of its own. Sinks returned by separate FindConsumer calls append to the same global
// lists.
class CTestConsumerSink final : public CModuleObject<IWbemUnboundObjectSink> {
 public:
  // Works in two steps: it reads the values from the events into a local list without the lock,
  // then appends them to the globals under it. The logical consumer in the first parameter is not
  // used.
  STDMETHODIMP IndicateToConsumer(IWbemClassObject*, LONG lNumObjects, IWbemClassObject** apObjects) override {
    std::vector<LONG> values;
    for (LONG i = 0; i < lNumObjects; ++i) {
      unique_variant target;
      // An event whose TargetInstance is absent, null or not an embedded object is skipped. The
      // rest of the batch is still read.
      if (FAILED(apObjects[i]->Get(TEXT("TargetInstance"), 0, target.get(), nullptr, nullptr)) ||
          target->vt != VT_UNKNOWN || !target->punkVal)
        continue;
      com_ptr<IWbemClassObject> instance;
      // An embedded object arrives in the VARIANT as a bare IUnknown, so the object interface has
      // to be queried for before its properties can be read.
      if (FAILED(target->punkVal->QueryInterface(IID_IWbemClassObject, instance.put_void()))) continue;
      unique_variant free;
      // The type check matters because a null property also reads successfully, as VT_NULL, and
      // lVal would then mean nothing.
      if (SUCCEEDED(instance->Get(TEXT("PercentFreeSpace"), 0, free.get(), nullptr, nullptr)) && free->vt == VT_I4)
        values.push_back(free->lVal);
    }
    // Both lists change under one lock, so QXTestConsumed cannot see a batch counted without its
    // values.
    std::lock_guard lock(g_mutex);
    // Counts the events received, not the values read. A batch of three events in which one has no
    // PercentFreeSpace adds 3 here and two entries to g_consumed.
    g_batches.push_back(lNumObjects);
    g_consumed.insert(g_consumed.end(), values.begin(), values.end());
    return WBEM_S_NO_ERROR;
  }
};

// Needs nothing from the namespace, so Initialize ignores it and just reports that the provider is
// ready.
class CTestConsProv final : public CModuleObject<IWbemProviderInit, IWbemEventConsumerProvider> {
 public:
  STDMETHODIMP Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices*, IWbemContext*,
                          IWbemProviderInitSink* pInitSink) override {
    if (!pInitSink) return WBEM_E_INVALID_PARAMETER;
    pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
  }
  // Chooses the sink by the class of the logical consumer. The out pointer is cleared first, so a
  // refusal leaves the caller with null.
  STDMETHODIMP FindConsumer(IWbemClassObject* pLogicalConsumer, IWbemUnboundObjectSink** ppConsumer) override {
    if (!ppConsumer) return WBEM_E_INVALID_PARAMETER;
    *ppConsumer = nullptr;
    unique_variant cls;
    HRESULT hr = pLogicalConsumer->Get(TEXT("__CLASS"), 0, cls.get(), nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // Compares without case, as class names are in WMI. __CLASS is the instance's own class, so an
    // instance of a class derived from QX_TestConsumer gets WBEM_E_NOT_FOUND.
    if (cls->vt != VT_BSTR || _wcsicmp(cls->bstrVal, TEXT("QX_TestConsumer")) != 0) return WBEM_E_NOT_FOUND;
    auto* sink = new CTestConsumerSink();
    // Each call makes a new sink. QueryInterface fills the out pointer and adds the reference that
    // the caller must release.
    return sink->QueryInterface(IID_IWbemUnboundObjectSink, reinterpret_cast<void**>(ppConsumer));
  }
};

// Serves QX_ModuleDisk; the other IWbemServices methods are not supported.
class CTestInstProv final : public CModuleObject<IWbemProviderInit, IWbemServices> {
 public:
  ~CTestInstProv() override {
    // Still null if Initialize never succeeded.
    if (mNamespace) mNamespace->Release();
  }
  STDMETHODIMP Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* pNamespace, IWbemContext*,
                          IWbemProviderInitSink* pInitSink) override {
    if (!pNamespace || !pInitSink) return WBEM_E_INVALID_PARAMETER;
    // AddRef comes before Release, so a second Initialize with the same namespace cannot drop its
    // last reference.
    pNamespace->AddRef();
    if (mNamespace) mNamespace->Release();
    mNamespace = pNamespace;
    pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
  }
  // Needs an earlier successful Initialize, which sets mNamespace. It fetches the class
  // definition, spawns one instance per disk, delivers each to the handler and then sends the
  // final status, all before it returns.
  STDMETHODIMP CreateInstanceEnumAsync(const BSTR strFilter, LONG, IWbemContext* pCtx,
                                       IWbemObjectSink* pResponseHandler) override {
    if (!strFilter || !pResponseHandler) return WBEM_E_INVALID_PARAMETER;
    if (_wcsicmp(strFilter, TEXT("QX_ModuleDisk")) != 0) return WBEM_E_INVALID_CLASS;
    IWbemClassObject* cls = nullptr;
    HRESULT hr = mNamespace->GetObject(strFilter, 0, pCtx, &cls, nullptr);
    if (FAILED(hr)) return hr;
    std::vector<std::pair<std::u16string, LONG>> disks;
    {
      // Works on a copy so that no call into the service or the handler is made with g_mutex held.
      // A disk set by QXTestSetDisk after this point shows up in the next enumeration.
      std::lock_guard lock(g_mutex);
      disks = g_disks;
    }
    for (const auto& [name, free] : disks) {
      IWbemClassObject* inst = nullptr;
      // A disk that cannot be spawned is left out, and the others are still delivered.
      if (FAILED(cls->SpawnInstance(0, &inst))) continue;
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(name.c_str());
      inst->Put(TEXT("Name"), 0, &v, 0);
      // Put makes its own copy, so the BSTR is freed here. This also resets v for reuse; the VT_I4
      // stored next owns no memory and needs no clearing.
      VariantClear(&v);
      v.vt = VT_I4;
      v.lVal = free;
      inst->Put(TEXT("PercentFreeSpace"), 0, &v, 0);
      pResponseHandler->Indicate(1, &inst);
      // Indicate lends the object to the handler, which must add a reference if it keeps it. Our
      // own can therefore go at once.
      inst->Release();
    }
    cls->Release();
    // Marks the end of the results, so it must follow the last Indicate. It is sent for an empty
    // disk list too, which makes that a completed enumeration with no instances.
    pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }
  STDMETHODIMP OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP QueryObjectSink(LONG, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
  // This and DeleteInstanceAsync answer WBEM_E_PROVIDER_NOT_CAPABLE, unlike the refusals around
  // them. The disks are read-only through WMI and change through QXTestSetDisk.
  STDMETHODIMP PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_PROVIDER_NOT_CAPABLE; }
  STDMETHODIMP DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_PROVIDER_NOT_CAPABLE; }
  STDMETHODIMP CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**, IWbemCallResult**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }

 private:
  // Owned reference, null until Initialize succeeds.
  IWbemServices* mNamespace = nullptr;
};

// The three factories are built while the module loads and live until it unloads, so
// DllGetClassObject merely looks one up.
const com_ptr<IClassFactory> g_eventFactory = MakeClassFactoryFor<CTestEventProv>();
const com_ptr<IClassFactory> g_consFactory = MakeClassFactoryFor<CTestConsProv>();
const com_ptr<IClassFactory> g_instFactory = MakeClassFactoryFor<CTestInstProv>();

}  // namespace

// Maps each CLSID to its factory. QueryInterface adds the caller's reference and fails if the
// factory lacks the requested interface; ppv is already null by then.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid == kEventProvClsid) return g_eventFactory->QueryInterface(riid, ppv);
  if (clsid == kConsProvClsid) return g_consFactory->QueryInterface(riid, ppv);
  if (clsid == kInstProvClsid) return g_instFactory->QueryInterface(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() { return g_module.CanUnloadNow(); }

// Indicates one QX_Alert with this severity through the sink the service gave the provider.
STDAPI QXTestFire(LONG severity) {
  IWbemObjectSink* sink = nullptr;
  IWbemClassObject* cls = nullptr;
  {
    // References of our own are taken under the lock, so a QXTestReset or ProvideEvents on another
    // thread cannot free the sink or class in use. The lock ends before Indicate: if delivery
    // reached CTestConsumerSink on this same thread, it would lock g_mutex again, and std::mutex
    // is not recursive.
    std::lock_guard lock(g_mutex);
    // Fails until both the sink and the class are there, and again after QXTestReset.
    if (!g_eventSink || !g_alertClass) return E_UNEXPECTED;
    sink = g_eventSink;
    cls = g_alertClass;
    sink->AddRef();
    cls->AddRef();
  }
  IWbemClassObject* instance = nullptr;
  HRESULT hr = cls->SpawnInstance(0, &instance);
  if (SUCCEEDED(hr)) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = severity;
    hr = instance->Put(TEXT("Severity"), 0, &v, 0);
    // The result is that of the first step that failed, or else what the sink answered.
    if (SUCCEEDED(hr)) hr = sink->Indicate(1, &instance);
    instance->Release();
  }
  cls->Release();
  sink->Release();
  return hr;
}

// Copies up to `max` recorded values; returns how many were recorded. `batches` gets the count
// of batches.
STDAPI_(LONG) QXTestConsumed(LONG* values, LONG max, LONG* batches) {
  std::lock_guard lock(g_mutex);
  // With five values recorded and a `max` of 3, three are copied and 5 is returned, so the caller
  // can tell that the buffer was too small. A `max` of 0 touches no buffer. Nothing is cleared, so
  // each call starts again from the first value.
  for (LONG i = 0; i < max && i < static_cast<LONG>(g_consumed.size()); ++i) values[i] = g_consumed[i];
  if (batches) *batches = static_cast<LONG>(g_batches.size());
  return static_cast<LONG>(g_consumed.size());
}

// Sets (or adds) one QX_ModuleDisk instance.
STDAPI QXTestSetDisk(LPCWSTR name, LONG free) {
  std::lock_guard lock(g_mutex);
  // Names are compared exactly, so "C:" and "c:" become two disks. `name` must not be null.
  for (auto& d : g_disks)
    if (d.first == name) {
      d.second = free;
      return S_OK;
    }
  g_disks.emplace_back(name, free);
  return S_OK;
}

// Drops what the module holds from the service (before the service goes).
STDAPI QXTestReset() {
  std::lock_guard lock(g_mutex);
  if (g_eventSink) g_eventSink->Release();
  if (g_alertClass) g_alertClass->Release();
  // Cleared so that a second reset or a later ProvideEvents does not release the same pointers
  // again. A namespace held by an instance provider is not touched here; it goes with that
  // provider.
  g_eventSink = nullptr;
  g_alertClass = nullptr;
  g_consumed.clear();
  g_batches.clear();
  g_disks.clear();
  return S_OK;
}
