// An in-process server for the COM activation tests, registered the way the product's module
// is: an AppID script resource, a fixed per-class table and its type library.
#include <windows.h>
#include <inprocserver.h>
#include <moduleresources.h>
#include <objbase.h>
#include <ocidl.h>
#include <registrar.h>

#include "testing/test_server_module.h"

// {6B1C2D3E-4F50-4A61-8B72-9C8DAEBFC0D1}
static const CLSID kClsid = {0x6B1C2D3E, 0x4F50, 0x4A61, {0x8B, 0x72, 0x9C, 0x8D, 0xAE, 0xBF, 0xC0, 0xD1}};

namespace {

qxtesting::CTestServerModule g_module;
// Set by DllMain on attach. The module's path and its resources are both found through this
// handle, so the functions below depend on it.
HINSTANCE g_instance = nullptr;

// The class this server creates. It describes itself by reading the type library out of its own
// module, which lets a test check activation and the embedded library together.
class CTestObject final : public ComObject<IProvideClassInfo> {
 public:
  STDMETHODIMP GetClassInfo(ITypeInfo** ppTI) override {
    if (!ppTI) return E_POINTER;
    *ppTI = nullptr;
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(g_instance, path, MAX_PATH);
    ITypeLib* lib = nullptr;
    // REGKIND_NONE loads the library without registering it, so asking for class information
    // leaves the registry alone.
    HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, &lib);
    if (FAILED(hr)) return hr;
    hr = lib->GetTypeInfoOfGuid(kClsid, ppTI);
    // The type information keeps its own hold on the library, so this reference can go whether or
    // not the lookup succeeded.
    lib->Release();
    return hr;
  }

 private:
  // Private, so that outside code can neither delete the object nor put it on the stack; its life
  // is governed by reference counting.
  ~CTestObject() override = default;

  CModuleLock mModuleLock;
};

// One factory serves every request for as long as the module is loaded; DllGetClassObject only
// queries it for the wanted interface.
const com_ptr<IClassFactory> g_factory = MakeClassFactoryFor<CTestObject>();

// Writes the application id both ways: a key named by the id that holds the name, and a key named
// by the DLL that holds the id. NoRemove keeps the shared AppID key when the script is undone.
const char kAppIdScript[] =
    "HKCR\n"
    "{\n"
    "  NoRemove AppID\n"
    "  {\n"
    "    '%APPID%' = s 'QXTestServer'\n"
    "    'QXTestServer.DLL'\n"
    "    {\n"
    "      val AppID = s '%APPID%'\n"
    "    }\n"
    "  }\n"
    "}\n";

const char kTypeLib[] =
    "QXTYPELIB 1\n"
    "library {6B1C2D3E-0000-4A61-8B72-9C8DAEBFC0D1} 1.0 \"QXTestServer\" \"QXTestServer 1.0 Type Library\"\n"
    "coclass {6B1C2D3E-4F50-4A61-8B72-9C8DAEBFC0D1} \"CTestObject\" \"TestObject Class\" creatable IUnknown\n";

// The - 1 leaves the string's terminator out of the resource. 101 is the number the register and
// unregister calls ask for.
const QX_RESOURCE kResources[] = {
    {TEXT("REGISTRY"), MAKEINTRESOURCEW(101), kAppIdScript, sizeof kAppIdScript - 1},
    {TEXT("TYPELIB"), MAKEINTRESOURCEW(1), kTypeLib, sizeof kTypeLib - 1},
};
const QX_STRING_RESOURCE kStrings[] = {{100, TEXT("QXTestServer")}};

// The names between percent signs are those Prepare supplies, so a new placeholder needs a
// replacement there. CLSID is marked NOREMOVE because other classes keep their keys below it.
const REGISTRY_TABLE_ROW kClassRows[] = {
    {TEXT("QXTest.Object.1"), REGKEY_PLAIN, TEXT(""), TEXT("%FriendlyName%")},
    {TEXT("QXTest.Object.1\\CLSID"), REGKEY_PLAIN, TEXT(""), TEXT("%CLSID%")},
    {TEXT("CLSID"), REGKEY_NOREMOVE, nullptr, nullptr},
    {TEXT("CLSID\\%CLSID%"), REGKEY_FORCEREMOVE, TEXT(""), TEXT("%FriendlyName%")},
    {TEXT("CLSID\\%CLSID%\\ProgID"), REGKEY_PLAIN, TEXT(""), TEXT("QXTest.Object.1")},
    {TEXT("CLSID\\%CLSID%\\Programmable"), REGKEY_FORCEREMOVE, nullptr, nullptr},
    {TEXT("CLSID\\%CLSID%\\InprocServer32"), REGKEY_PLAIN, TEXT(""), TEXT("%MODULE%")},
    {TEXT("CLSID\\%CLSID%\\InprocServer32"), REGKEY_PLAIN, TEXT("ThreadingModel"), TEXT("both")},
    {TEXT("CLSID\\%CLSID%"), REGKEY_PLAIN, TEXT("AppID"), TEXT("%APPID%")},
};

const WCHAR kAppId[] = TEXT("{6B1C2D3E-0000-4A61-8B72-9C8DAEBFC0D1}");

// Registering and unregistering both start here, so that the placeholders expand to the same keys
// each time. The path must have room for MAX_PATH characters and is also handed back to the
// caller. The first failure skips the remaining replacements.
HRESULT Prepare(CRegistrar* r, WCHAR* path) {
  if (!GetModuleFileNameW(g_instance, path, MAX_PATH)) return E_FAIL;
  WCHAR clsid[40];
  // A GUID in braces takes 38 characters and a terminator, so 40 is enough.
  StringFromGUID2(kClsid, clsid, 40);
  HRESULT hr = r->AddReplacement(TEXT("MODULE"), path);
  if (SUCCEEDED(hr)) hr = r->AddReplacement(TEXT("APPID"), kAppId);
  if (SUCCEEDED(hr)) hr = r->AddReplacement(TEXT("CLSID"), clsid);
  if (SUCCEEDED(hr)) hr = r->AddReplacement(TEXT("FriendlyName"), TEXT("CTestObject Object"));
  return hr;
}

}  // namespace

QX_DEFINE_MODULE_RESOURCES(kResources, kStrings);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_instance = instance;
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The output is already null here, as COM requires of a failed call. On success QueryInterface
  // adds the reference that the caller owns.
  if (clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory->QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() { return g_module.CanUnloadNow(); }

// Writes the script, then the class table, then the type library, each only if the step before it
// succeeded. The path from Prepare is used both to load the library and to record where it lives.
STDAPI DllRegisterServer() {
  CRegistrar r;
  WCHAR path[MAX_PATH];
  HRESULT hr = Prepare(&r, path);
  if (SUCCEEDED(hr)) hr = r.ResourceRegister(g_instance, 101, TEXT("REGISTRY"));
  if (SUCCEEDED(hr)) hr = r.TableRegister(HKEY_CLASSES_ROOT, kClassRows, sizeof kClassRows / sizeof kClassRows[0]);
  if (FAILED(hr)) return hr;
  ITypeLib* lib = nullptr;
  hr = LoadTypeLibEx(path, REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(lib, path, nullptr);
  lib->Release();
  return hr;
}

// Needs the same replacements as registration to find the same keys. The AppID script, written
// first, is undone last.
STDAPI DllUnregisterServer() {
  CRegistrar r;
  WCHAR path[MAX_PATH];
  HRESULT hr = Prepare(&r, path);
  if (SUCCEEDED(hr)) hr = r.TableUnregister(HKEY_CLASSES_ROOT, kClassRows, sizeof kClassRows / sizeof kClassRows[0]);
  if (SUCCEEDED(hr)) {
    const GUID libid = {0x6B1C2D3E, 0x0000, 0x4A61, {0x8B, 0x72, 0x9C, 0x8D, 0xAE, 0xBF, 0xC0, 0xD1}};
    // Major version 1, minor version 0 and the neutral language, as in the library line of
    // kTypeLib.
    hr = UnRegisterTypeLib(libid, 1, 0, 0, SYS_WIN64);
  }
  if (SUCCEEDED(hr)) hr = r.ResourceUnregister(g_instance, 101, TEXT("REGISTRY"));
  return hr;
}
