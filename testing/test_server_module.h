// The module object of a test's in-process server: from its construction to its destruction
// it is the module's g_pServerModule, so its lock count answers DllCanUnloadNow. The test
// servers carry no type information through it.
#pragma once

#include <inprocserver.h>

namespace qxtesting {

class CTestServerModule final : public CServerModule {
 public:
  CTestServerModule() noexcept { g_pServerModule = this; }
  ~CTestServerModule() override { g_pServerModule = nullptr; }
  HRESULT GetClassTypeInfo(REFCLSID, ITypeInfo** ppTI) noexcept override {
    if (ppTI) *ppTI = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CanUnloadNow() const noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }
};

}  // namespace qxtesting
