/*
 * Writes and removes the module's COM registration by running a registrar script, the class tables
 * and the type library calls one after another. Both entry points find the module's path first and
 * hand it to each step, and the HRESULT carried along stops the sequence at the first failure.
 * Registration goes application identifier, classes, type library; removal goes classes, type
 * library, application identifier, so the identifier's entries outlast a failed removal of the
 * library.
 */
#include "module/registration.h"

#include <string>

#include <oleauto.h>
#include <registrar.h>

#include "module/module_ids.h"
#include "module/qxwmidisktevt_module.h"

namespace {

using WideString = std::basic_string<WCHAR>;

// Sets LOCALE_SYSTEM_DEFAULT for the scope and gives the thread its own locale back.
class CSystemThreadLocale {
 public:
  CSystemThreadLocale() noexcept : mPrevious(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~CSystemThreadLocale() { SetThreadLocale(mPrevious); }
  CSystemThreadLocale(const CSystemThreadLocale&) = delete;
  CSystemThreadLocale& operator=(const CSystemThreadLocale&) = delete;

 private:
  LCID mPrevious;
};

// The path as text inside a registrar script's single-quoted string.
WideString DoubleSingleQuotes(const WideString& text) {
  WideString out;
  // A script string ends at a single quote, so a quote in the path has to be doubled:
  // C:\Bob's\m.dll becomes C:\Bob''s\m.dll.
  for (WCHAR c : text) {
    out.push_back(c);
    if (c == TEXT('\'')) out.push_back(c);
  }
  return out;
}

HRESULT ProcessAppIdScript(const WideString& modulePath, bool registering) {
  CRegistrar registrar;
  const WideString quotedPath = DoubleSingleQuotes(modulePath);
  HRESULT hr = g_Module.AddCommonReplacements(registrar);
  if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TEXT("Module"), quotedPath.c_str());
  if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TEXT("Module_Raw"), quotedPath.c_str());
  if (FAILED(hr)) return hr;
  const HINSTANCE module = CQXWmiDiskTEvtModule::ModuleHandle();
  return registering ? registrar.ResourceRegister(module, IDR_QXWMIDISKTEVT, TEXT("REGISTRY"))
                     : registrar.ResourceUnregister(module, IDR_QXWMIDISKTEVT, TEXT("REGISTRY"));
}

HRESULT ProcessClass(const CClassTableRow& row, const WideString& modulePath, bool registering) {
  CRegistrar registrar;
  HRESULT hr = g_Module.AddCommonReplacements(registrar);
  // Unlike the script step, this one passes the path undoubled, because the rows are handed over
  // as a table and not as quoted script text.
  if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TEXT("Module"), modulePath.c_str());
  if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TEXT("Module_Raw"), modulePath.c_str());
  if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TEXT("MODULEGUID"), kAppIdText);
  if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TEXT("MODULETYPE"), TEXT("InprocServer32"));
  if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TEXT("FriendlyName"), row.friendlyName);
  if (FAILED(hr)) return hr;
  return registering ? registrar.TableRegister(HKEY_CLASSES_ROOT, row.registration, row.registrationRows)
                     : registrar.TableUnregister(HKEY_CLASSES_ROOT, row.registration, row.registrationRows);
}

HRESULT RegisterTypeLibrary(const WideString& modulePath) {
  com_ptr<ITypeLib> typeLib;
  // REGKIND_NONE loads the library from the file without registering it, which leaves the
  // registration to the explicit call below and its HRESULT.
  HRESULT hr = LoadTypeLibEx(modulePath.c_str(), REGKIND_NONE, typeLib.put());
  if (FAILED(hr)) return hr;
  return RegisterTypeLib(typeLib.get(), modulePath.c_str(), nullptr);
}

// Unregisters the library under the identifier, version, locale and system kind the
// embedded library reports.
HRESULT UnregisterTypeLibrary(const WideString& modulePath) {
  com_ptr<ITypeLib> typeLib;
  HRESULT hr = LoadTypeLibEx(modulePath.c_str(), REGKIND_NONE, typeLib.put());
  if (FAILED(hr)) return hr;
  TLIBATTR* attributes = nullptr;
  hr = typeLib->GetLibAttr(&attributes);
  if (FAILED(hr)) return hr;
  // The attributes belong to the library and are gone after ReleaseTLibAttr, so the values are
  // copied out first.
  const TLIBATTR copy = *attributes;
  typeLib->ReleaseTLibAttr(attributes);
  return UnRegisterTypeLib(copy.guid, copy.wMajorVerNum, copy.wMinorVerNum, copy.lcid, copy.syskind);
}

HRESULT ModulePathOrError(WideString& path) {
  path = CQXWmiDiskTEvtModule::ModulePath();
  if (!path.empty()) return S_OK;
  const DWORD error = GetLastError();
  // HRESULT_FROM_WIN32(0) is S_OK, which would let the callers go on with an empty path, so a zero
  // error code becomes E_UNEXPECTED.
  return error ? HRESULT_FROM_WIN32(error) : E_UNEXPECTED;
}

}  // namespace

HRESULT RegisterModule() noexcept {
  // Declared outside the barrier, so the locale is given back only after the whole sequence has
  // ended, whichever step ended it.
  CSystemThreadLocale locale;
  return platform::ComBarrier([&]() -> HRESULT {
    WideString modulePath;
    HRESULT hr = ModulePathOrError(modulePath);
    if (SUCCEEDED(hr)) hr = ProcessAppIdScript(modulePath, true);
    for (size_t i = 0; SUCCEEDED(hr) && i < CClassTable::RowCount(); ++i) {
      hr = ProcessClass(CClassTable::Rows()[i], modulePath, true);
    }
    if (SUCCEEDED(hr)) hr = RegisterTypeLibrary(modulePath);
    return hr;
  });
}

HRESULT UnregisterModule() noexcept {
  CSystemThreadLocale locale;
  return platform::ComBarrier([&]() -> HRESULT {
    WideString modulePath;
    HRESULT hr = ModulePathOrError(modulePath);
    // The classes go first and the identifier's script last. When the type library step fails, the
    // classes are already gone but the AppID entries remain.
    for (size_t i = 0; SUCCEEDED(hr) && i < CClassTable::RowCount(); ++i) {
      hr = ProcessClass(CClassTable::Rows()[i], modulePath, false);
    }
    if (SUCCEEDED(hr)) hr = UnregisterTypeLibrary(modulePath);
    if (SUCCEEDED(hr)) hr = ProcessAppIdScript(modulePath, false);
    return hr;
  });
}
