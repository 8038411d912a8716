/*
 * Lets COM clients reach the one Service of this process and, through it, a namespace.
 * ScopedService::Start publishes the Service in a weak global and then registers the class
 * factories; a locator made by them looks the global up at each ConnectServer and passes the
 * namespace text to Service::connect, which checks it against the repository and hands back an
 * IWbemServices. The global owns nothing, so the shared pointers in ScopedService and in the
 * services objects decide how long the Service lives. The provider dispatch and the subscription
 * table sit behind the Service's own mutex, apart from the one that guards the global.
 */
#include "wbem/service/service.h"

#include <inprocserver.h>
#include <objbase.h>
#include <oleauto.h>

#include "holders.h"
#include "wbem/object/names.h"
#include "wbem/path/object_path.h"
#include "wbem/wql/parser.h"

namespace wbem {
namespace {

std::mutex g_currentMutex;
std::weak_ptr<Service> g_current;  // the service ScopedService made this process's

// A null BSTR counts as an empty string by COM convention. The length comes from SysStringLen, so
// embedded nulls survive.
std::u16string Text(const BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

class Locator final : public ComObject<IWbemLocator> {
 public:
  STDMETHODIMP ConnectServer(const BSTR strNetworkResource, const BSTR strUser, const BSTR strPassword, const BSTR,
                             LONG lSecurityFlags, const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
    if (!ppNamespace) return WBEM_E_INVALID_PARAMETER;
    *ppNamespace = nullptr;
    if (!strNetworkResource || SysStringLen(strNetworkResource) == 0) return WBEM_E_INVALID_NAMESPACE;
    if (lSecurityFlags & ~WBEM_FLAG_CONNECT_USE_MAX_WAIT) return WBEM_E_INVALID_PARAMETER;
    // Only the local computer is served, and it takes no credentials.
    if ((strUser && SysStringLen(strUser)) || (strPassword && SysStringLen(strPassword))) return WBEM_E_LOCAL_CREDENTIALS;
    return platform::ComBarrier([&]() -> HRESULT {
      // The shared pointer keeps the Service alive until this call ends, even if the ScopedService
      // is destroyed on another thread meanwhile.
      auto service = CurrentService();
      if (!service) return WBEM_E_TRANSPORT_FAILURE;  // the service has stopped
      return service->connect(Text(strNetworkResource), ppNamespace);
    });
  }
};

// WMI's query parser object; a query given to Parse is checked with our WQL parser.
class QueryObject final : public ComObject<IWbemQuery> {
 public:
  STDMETHODIMP Empty() override { return WBEM_S_NO_ERROR; }
  STDMETHODIMP SetLanguageFeatures(LONG, ULONG, ULONG*) override { return WBEM_S_NO_ERROR; }
  STDMETHODIMP TestLanguageFeatures(LONG, ULONG*, ULONG*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP Parse(LPCWSTR pszLang, LPCWSTR pszQuery, ULONG) override {
    if (!pszLang || !pszQuery) return WBEM_E_INVALID_PARAMETER;
    if (!EqualsNoCase(pszLang, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    return platform::ComBarrier([&]() -> HRESULT {
      // Only the outcome of the parse is reported; the parsed query is dropped.
      return wql::parse(pszQuery).code();
    });
  }
  STDMETHODIMP GetAnalysis(ULONG, ULONG, LPVOID* pAnalysis) override {
    if (pAnalysis) *pAnalysis = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }
  STDMETHODIMP FreeMemory(LPVOID) override { return WBEM_S_NO_ERROR; }
  STDMETHODIMP GetQueryInfo(ULONG, ULONG, ULONG, LPVOID) override { return WBEM_E_NOT_SUPPORTED; }
};

// Turns a typed Make function into the untyped shape a class factory calls. MakeFn is a template
// argument, so each instantiation is a plain function whose address fits the table in Start. The
// local reference is released on return, which leaves the client with the one from QueryInterface,
// or destroys the object if it lacks that interface.
template <class I, HRESULT (*MakeFn)(I**)>
HRESULT MakeAs(REFIID riid, void** ppv) {
  com_ptr<I> object;
  if (HRESULT hr = MakeFn(object.put()); FAILED(hr)) return hr;
  return object->QueryInterface(riid, ppv);
}

}  // namespace

Service::Service(std::shared_ptr<Repository> repository) : mRepository(std::move(repository)) {}

void Service::set_dispatch(std::shared_ptr<ProviderDispatch> dispatch) {
  std::lock_guard guard(mMutex);
  mDispatch = std::move(dispatch);
}

// Returns a copy taken under the lock, so a caller can go on using its dispatch unlocked while
// set_dispatch replaces it.
std::shared_ptr<ProviderDispatch> Service::dispatch() const {
  std::lock_guard guard(mMutex);
  return mDispatch;
}

HRESULT Service::connect(std::u16string_view ns, IWbemServices** out) {
  if (!out) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  auto path = ObjectPath::parse_namespace(ns);
  if (!path) return WBEM_E_INVALID_NAMESPACE;
  const std::u16string& server = path->server();
  // For \\.\root\cimv2 the server is "." and passes; a path without a server passes too.
  if (!server.empty() && server != u"." && !EqualsNoCase(server, u"localhost") && !EqualsNoCase(server, LocalServerName()))
    return WBEM_E_TRANSPORT_FAILURE;
  auto name = mRepository->namespace_name(path->namespace_name());
  if (!name) return name.code() == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_NAMESPACE : name.code();
  // The services object gets the repository's form of the name, not the caller's text.
  // shared_from_this needs a Service owned by a shared_ptr, as Start makes it.
  return MakeServices(shared_from_this(), *name, out);
}

// The sink serves only as a key here and gains no reference. One sink may hold several
// subscriptions, hence the multimap.
void Service::remember_subscription(IWbemObjectSink* sink, uint64_t id) {
  std::lock_guard guard(mMutex);
  mSubscriptions.emplace(sink, id);
}

// Removes one subscription a call, and leaves *id untouched when there is none.
bool Service::forget_subscription(IWbemObjectSink* sink, uint64_t* id) {
  std::lock_guard guard(mMutex);
  auto it = mSubscriptions.find(sink);
  if (it == mSubscriptions.end()) return false;
  *id = it->second;
  mSubscriptions.erase(it);
  return true;
}

std::shared_ptr<Service> CurrentService() {
  std::lock_guard guard(g_currentMutex);
  return g_current.lock();
}

Result<std::unique_ptr<ScopedService>> ScopedService::Start(std::shared_ptr<Repository> repository) {
  if (!repository) {
    auto repo = Repository::ForMachine();
    if (!repo) return repo.error();
    repository = *repo;
  }
  auto service = std::make_shared<Service>(std::move(repository));
  {
    std::lock_guard guard(g_currentMutex);
    // Check and assignment share one lock, so of two concurrent starts only one can succeed.
    if (g_current.lock()) return MakeError(WBEM_E_ALREADY_EXISTS, "the WMI service of this process is already running");
    g_current = service;
  }
  // Built before the registrations so that a failure below runs the destructor: if the third class
  // fails, the first two are revoked and the global is cleared.
  std::unique_ptr<ScopedService> scoped(new ScopedService(service));
  struct Entry {
    const CLSID* clsid;
    HRESULT (*make)(REFIID riid, void** ppv);  // the factory's creation routine
  };
  const Entry entries[] = {
      {&CLSID_WbemLocator, &MakeAs<IWbemLocator, MakeLocator>},
      {&CLSID_WbemAdministrativeLocator, &MakeAs<IWbemLocator, MakeLocator>},
      {&CLSID_WbemContext, &MakeAs<IWbemContext, MakeContext>},
      {&CLSID_WbemQuery, &MakeAs<IWbemQuery, MakeQueryObject>},
  };
  for (const Entry& e : entries) {
    const com_ptr<IClassFactory> factory = MakeClassFactory(e.make);
    DWORD cookie = 0;
    const HRESULT hr = CoRegisterClassObject(*e.clsid, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) return MakeError(hr, "cannot register the WMI service's classes with COM (is this thread in an apartment?)");
    scoped->mCookies.push_back(cookie);
  }
  return scoped;
}

ScopedService::~ScopedService() {
  // Revoked first, so COM stops handing out new locators before the global is cleared.
  for (DWORD cookie : mCookies) CoRevokeClassObject(cookie);
  std::lock_guard guard(g_currentMutex);
  // Services objects may still hold the Service, so the weak pointer would not expire by itself.
  // Clearing it makes existing locators fail to connect and lets a later Start succeed.
  if (g_current.lock() == mService) g_current.reset();
}

HRESULT MakeLocator(IWbemLocator** out) {
  if (!out) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  return platform::ComBarrier([&]() -> HRESULT {
    *out = MakeComObject<Locator>().detach();
    return WBEM_S_NO_ERROR;
  });
}

HRESULT MakeQueryObject(IWbemQuery** out) {
  if (!out) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  return platform::ComBarrier([&]() -> HRESULT {
    *out = MakeComObject<QueryObject>().detach();
    return WBEM_S_NO_ERROR;
  });
}

}  // namespace wbem
