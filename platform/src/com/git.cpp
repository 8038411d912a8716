// The global interface table (CLSID_StdGlobalInterfaceTable): one per process, holding
// counted references by cookie. Everything is in process, so an entry is the object itself.
#include <map>
#include <mutex>

#include "holders.h"
#include "inprocserver.h"
#include "objbase.h"

namespace platform::com {
namespace {

// One for the process, never destroyed: references may be revoked during process exit.
class GlobalInterfaceTable final : public ComObject<IGlobalInterfaceTable> {
 public:
  STDMETHODIMP RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
    if (!pdwCookie) return E_INVALIDARG;
    *pdwCookie = 0;
    if (!pUnk) return E_INVALIDARG;
    return ComBarrier([&]() -> HRESULT {
      com_ptr<IUnknown> held;
      const HRESULT hr = pUnk->QueryInterface(riid, held.put_void());
      if (FAILED(hr)) return hr;
      std::lock_guard lock(m_mutex);
      const DWORD cookie = m_nextCookie++;
      m_entries.emplace(cookie, std::move(held));
      *pdwCookie = cookie;
      return S_OK;
    });
  }

  STDMETHODIMP RevokeInterfaceFromGlobal(DWORD dwCookie) override {
    com_ptr<IUnknown> revoked;  // released after the lock
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(dwCookie);
    if (it == m_entries.end()) return E_INVALIDARG;
    revoked = std::move(it->second);
    m_entries.erase(it);
    return S_OK;
  }

  STDMETHODIMP GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    com_ptr<IUnknown> entry;
    {
      std::lock_guard lock(m_mutex);
      auto it = m_entries.find(dwCookie);
      if (it == m_entries.end()) return E_INVALIDARG;
      entry = it->second;
    }
    return entry->QueryInterface(riid, ppv);
  }

 private:
  std::mutex m_mutex;
  std::map<DWORD, com_ptr<IUnknown>> m_entries;
  DWORD m_nextCookie = 0x100;
};

// Creation hands out the one table.
HRESULT CreateTable(REFIID riid, void** ppv) {
  static GlobalInterfaceTable* const table = MakeComObject<GlobalInterfaceTable>().detach();
  return table->QueryInterface(riid, ppv);
}

}  // namespace

HRESULT GetBuiltInClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (IsEqualCLSID(clsid, CLSID_StdGlobalInterfaceTable)) {
    return ComBarrier([&] {
      static IClassFactory* const factory = MakeClassFactory(&CreateTable).detach();  // never destroyed
      return factory->QueryInterface(riid, ppv);
    });
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace platform::com
