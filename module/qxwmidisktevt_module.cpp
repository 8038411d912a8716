/*
 * Publishes the module object through g_pServerModule while it lives, logs loading and unloading,
 * and answers for the module's handle, path and type information. The type library and the global
 * interface table are fetched on first use under mLock and then kept until the destructor.
 */
#include "module/qxwmidisktevt_module.h"

#include "logging/common_log.h"
#include "module/module_ids.h"

namespace {

void WriteModuleEntry(LPCWSTR functionName, LPCWSTR message) noexcept {
  // The function name and the message are set by separate calls, so the entry object must span
  // both to keep another thread's entry from coming between them.
  CCommonLogEntry entry(g_Log);
  g_Log.SetFunctionName(functionName);
  g_Log.LogInfo(message);
}

}  // namespace

CQXWmiDiskTEvtModule::CQXWmiDiskTEvtModule() noexcept {
  mLockInitialized = InitializeCriticalSectionAndSpinCount(&mLock, 0) != FALSE;
  g_pServerModule = this;
  // Neither class has start work of its own.
  g_Log.LogInit(kLogName, kLogModuleName);
  WriteModuleEntry(TEXT("CQXWmiDiskTEvtModule::CQXWmiDiskTEvtModule"), TEXT("DLL is loaded."));
}

CQXWmiDiskTEvtModule::~CQXWmiDiskTEvtModule() {
  WriteModuleEntry(TEXT("CQXWmiDiskTEvtModule::~CQXWmiDiskTEvtModule"), TEXT("DLL is unloaded."));
  mTypeLib = nullptr;
  mGlobalInterfaceTable = nullptr;
  if (mLockInitialized) DeleteCriticalSection(&mLock);
  if (g_pServerModule == this) g_pServerModule = nullptr;
}

HMODULE CQXWmiDiskTEvtModule::ModuleHandle() noexcept {
  static const char kAnchor = 0;  // any address inside the module
  HMODULE module = nullptr;
  // Without the unchanged-refcount flag each call would add a load reference, and the module would
  // stay loaded.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&kAnchor), &module)) {
    return nullptr;
  }
  return module;
}

std::basic_string<WCHAR> CQXWmiDiskTEvtModule::ModulePath() {
  std::basic_string<WCHAR> path(MAX_PATH, WCHAR(0));
  for (;;) {
    const DWORD length = GetModuleFileNameW(ModuleHandle(), path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::basic_string<WCHAR>();
    // The length leaves out the terminator, so a path that fits is shorter than the buffer; a
    // length equal to the size means truncation. The buffer then grows from 260 to 520, 1040 and
    // so on.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);  // truncated: the path is longer than the buffer
  }
}

HRESULT CQXWmiDiskTEvtModule::GetClassTypeInfo(REFCLSID clsid, ITypeInfo** ppTI) noexcept {
  if (!ppTI) return E_POINTER;
  *ppTI = nullptr;
  if (!mLockInitialized) return E_UNEXPECTED;
  return platform::ComBarrier([&]() -> HRESULT {
    EnterCriticalSection(&mLock);
    HRESULT hr = S_OK;
    // The registered library, version 1.0; a failure is not kept, so a later call may
    // find it once the module has been registered.
    if (!mTypeLib) hr = LoadRegTypeLib(LIBID_QXWmiDiskTEvt, 1, 0, LOCALE_NEUTRAL, mTypeLib.put());
    // This copy holds its own reference, so the lookup below can run after the lock is released.
    com_ptr<ITypeLib> typeLib = mTypeLib;
    LeaveCriticalSection(&mLock);
    if (FAILED(hr)) return hr;
    return typeLib->GetTypeInfoOfGuid(clsid, ppTI);
  });
}

HRESULT CQXWmiDiskTEvtModule::GetGlobalInterfaceTable(IGlobalInterfaceTable** ppGIT) noexcept {
  if (!ppGIT) return E_POINTER;
  *ppGIT = nullptr;
  if (!mLockInitialized) return E_UNEXPECTED;
  EnterCriticalSection(&mLock);
  HRESULT hr = S_OK;
  // A failed creation leaves the member empty, so the next call tries again.
  if (!mGlobalInterfaceTable) {
    hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                          mGlobalInterfaceTable.put_void());
  }
  // Copied while the lock is held, giving the caller a reference of its own.
  if (SUCCEEDED(hr)) hr = mGlobalInterfaceTable.copy_to(ppGIT);
  LeaveCriticalSection(&mLock);
  return hr;
}

HRESULT CQXWmiDiskTEvtModule::AddCommonReplacements(CRegistrar& registrar) noexcept {
  return registrar.AddReplacement(TEXT("APPID"), kAppIdText);
}
