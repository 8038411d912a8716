// In-process servers: type libraries (a module's resource and a file of their own), their
// registration, and COM activation through HKCR\CLSID\{...}\InprocServer32 with a real
// module that registers itself with the registrar.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include "holders.h"
#include "testing/machine_root.h"
#include "utf.h"

namespace {

// The tests load a real server DLL from the build tree, have it register itself, and then read the
// registry or activate its class to see the effect. A fixture gives each test its own machine root
// and a COM apartment, so a test that needs the class must register it first. Whether the module
// is loaded at a given moment is part of what is checked, so helpers and tests must drop every
// module and interface reference they take.
const CLSID kClsid = {0x6B1C2D3E, 0x4F50, 0x4A61, {0x8B, 0x72, 0x9C, 0x8D, 0xAE, 0xBF, 0xC0, 0xD1}};
// This differs from the class id only in its second group, 0000. The key strings below spell out
// both GUIDs and must change together with them.
const GUID kLibId = {0x6B1C2D3E, 0x0000, 0x4A61, {0x8B, 0x72, 0x9C, 0x8D, 0xAE, 0xBF, 0xC0, 0xD1}};
constexpr const char16_t* kClassKey = u"CLSID\\{6B1C2D3E-4F50-4A61-8B72-9C8DAEBFC0D1}";
constexpr const char16_t* kLibKey = u"TypeLib\\{6B1C2D3E-0000-4A61-8B72-9C8DAEBFC0D1}";

std::u16string ServerPath() {
  return platform::ToUtf16(std::string(std::getenv("QX_BUILD_DIR")) + "/platform/testmodules/QXTestServer.dll");
}

bool KeyExists(const std::u16string& path) {
  HKEY k = nullptr;
  // A failed open of any kind counts as absent, not just a missing key.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::u16string ReadString(const std::u16string& key, const char16_t* name = nullptr) {
  WCHAR buf[1024];
  // RegGetValueW takes the buffer size in bytes, so this is sizeof and not the number of
  // characters.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return u"<none>";
  return buf;
}

using EntryPoint = HRESULT (*)();

// Calls one of the server's exports with the server loaded for the call.
HRESULT CallServer(const char* name) {
  HMODULE module = LoadLibraryW(ServerPath().c_str());
  if (!module) return HRESULT_FROM_WIN32(GetLastError());
  // GetProcAddress returns a generic function pointer, so it is cast by way of void* to the
  // signature that the registration exports share.
  auto entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  // A missing export becomes E_NOTIMPL, which keeps it apart from a failed load, reported above as
  // the Win32 error.
  const HRESULT hr = entry ? entry() : E_NOTIMPL;
  // The load is undone before returning. Later checks that the module is not loaded depend on
  // this.
  FreeLibrary(module);
  return hr;
}

// The fixture sets up a multithreaded apartment for each test. TearDown runs before the members
// are destroyed, so COM lets go of its modules while the machine root still exists.
class InprocServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override {
    // Unused modules are unloaded while COM is still initialized.
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  qxtesting::ScopedMachineRoot mRoot;
};

TEST_F(InprocServer, ModuleTypeLibraryDescribesTheLibraryAndItsCoclass) {
  com_ptr<ITypeLib> lib;
  // REGKIND_NONE reads the library without registering it, so this test needs no registration.
  ASSERT_EQ(LoadTypeLibEx(ServerPath().c_str(), REGKIND_NONE, lib.put()), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  EXPECT_TRUE(attr->guid == kLibId);
  EXPECT_EQ(attr->syskind, SYS_WIN64);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  EXPECT_EQ(attr->lcid, 0u);
  // The attribute block belongs to the library and must go back through it; the type information
  // below has its own matching call.
  lib->ReleaseTLibAttr(attr);

  unique_bstr name, help;
  // Index -1 asks for the documentation of the library itself instead of one of its types.
  ASSERT_EQ(lib->GetDocumentation(-1, name.put(), help.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name.get()), u"QXTestServer");
  EXPECT_EQ(std::u16string(help.get()), u"QXTestServer 1.0 Type Library");
  EXPECT_EQ(lib->GetTypeInfoCount(), 1u);

  com_ptr<ITypeInfo> info;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kClsid, info.put()), S_OK);
  TYPEATTR* type = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
  EXPECT_TRUE(type->guid == kClsid);
  EXPECT_EQ(type->typekind, TKIND_COCLASS);
  EXPECT_EQ(type->wTypeFlags & TYPEFLAG_FCANCREATE, TYPEFLAG_FCANCREATE);
  EXPECT_EQ(type->cImplTypes, 1);
  info->ReleaseTypeAttr(type);
  // MEMBERID_NIL asks about the type as a whole. Reusing the two holders is fine, as put() frees
  // the earlier strings.
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.put(), help.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(help.get()), u"TestObject Class");
  com_ptr<ITypeLib> containing;
  // Starting at 99 shows that the call really wrote the 0 expected below.
  UINT index = 99;
  ASSERT_EQ(info->GetContainingTypeLib(containing.put(), &index), S_OK);
  // The type leads back to the same library object, not to a second one loaded from the file.
  EXPECT_EQ(containing.get(), lib.get());
  EXPECT_EQ(index, 0u);

  com_ptr<ITypeInfo> none;
  // The library's own GUID names no type inside it, so the lookup fails and the output stays null.
  EXPECT_EQ(lib->GetTypeInfoOfGuid(kLibId, none.put()), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(none.get(), nullptr);
  // The server is not left loaded by reading its library.
  EXPECT_EQ(GetModuleHandleW(u"QXTestServer.dll"), nullptr);
}

TEST_F(InprocServer, TypeLibraryFilesLoadRegisterAndFail) {
  const std::string dir = mRoot.path() + "/C";
  std::filesystem::create_directories(dir);
  // The text form has a header line and then a library line with GUID, version, name, help string
  // and locale. The version is in decimal, and the empty help string is there to test the fallback
  // to the name.
  std::ofstream(dir + "/good.tlb") << "# a library file\nQXTYPELIB 1\n"
                                      "library {6B1C2D3E-0000-4A61-8B72-9C8DAEBFC0D1} 2.10 \"Lib\" \"\" lcid 9\n";
  std::ofstream(dir + "/bad.tlb") << "QXTYPELIB 1\nlibrary {not-a-guid} 1.0 \"Lib\" \"Help\"\n";
  std::ofstream(dir + "/other.tlb") << "MSFT\x02\x00";

  com_ptr<ITypeLib> lib;
  // A file that cannot be found and a file that cannot be parsed give different codes. The two bad
  // files fail on an invalid GUID and on a foreign signature.
  EXPECT_EQ(LoadTypeLibEx(u"C:\\missing.tlb", REGKIND_NONE, lib.put()), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLibEx(u"C:\\bad.tlb", REGKIND_NONE, lib.put()), TYPE_E_INVDATAREAD);
  EXPECT_EQ(LoadTypeLibEx(u"C:\\other.tlb", REGKIND_NONE, lib.put()), TYPE_E_INVDATAREAD);
  EXPECT_EQ(lib.get(), nullptr);

  // A library file registers itself by default; the name stands in for an empty help string.
  ASSERT_EQ(LoadTypeLib(u"C:\\good.tlb", lib.put()), S_OK);
  // Version numbers are written to the registry in hexadecimal, so version 2.10 is found under
  // 2.a.
  const std::u16string version = std::u16string(kLibKey) + u"\\2.a";
  EXPECT_EQ(ReadString(version), u"Lib");
  // Below the version come the locale, here 9, and the platform, and the value there is the path
  // the library was loaded from.
  EXPECT_EQ(ReadString(version + u"\\9\\win64"), u"C:\\good.tlb");
  EXPECT_EQ(ReadString(version + u"\\FLAGS"), u"0");
  EXPECT_EQ(ReadString(version + u"\\HELPDIR"), u"C:");

  com_ptr<ITypeLib> again;
  // The call takes the version as numbers, so minor 10 has to be turned into the key name "a" for
  // this lookup to succeed.
  ASSERT_EQ(LoadRegTypeLib(kLibId, 2, 10, 9, again.put()), S_OK);
  EXPECT_EQ(again->GetTypeInfoCount(), 0u);
  // The major version must match: asking for 1.0 does not settle for the registered 2.10.
  EXPECT_EQ(LoadRegTypeLib(kLibId, 1, 0, 0, again.put()), TYPE_E_LIBNOTREGISTERED);

  EXPECT_EQ(UnRegisterTypeLib(kLibId, 2, 10, 9, SYS_WIN32), TYPE_E_REGISTRYACCESS);  // not registered so
  ASSERT_EQ(UnRegisterTypeLib(kLibId, 2, 10, 9, SYS_WIN64), S_OK);
  // Removing the only registered version also removes the library's key, leaving no empty parent
  // behind.
  EXPECT_FALSE(KeyExists(kLibKey));
  EXPECT_EQ(UnRegisterTypeLib(kLibId, 2, 10, 9, SYS_WIN64), TYPE_E_REGISTRYACCESS);
}

TEST_F(InprocServer, RegistrationWritesTheClassAppIdAndTypeLibrary) {
  ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
  EXPECT_EQ(ReadString(std::u16string(kClassKey) + u"\\InprocServer32"), ServerPath());
  EXPECT_EQ(ReadString(std::u16string(kClassKey) + u"\\InprocServer32", u"ThreadingModel"), u"both");
  // The key named after the module points to the AppID, which here has the same GUID as the type
  // library.
  EXPECT_EQ(ReadString(u"AppID\\QXTestServer.DLL", u"AppID"), u"{6B1C2D3E-0000-4A61-8B72-9C8DAEBFC0D1}");
  EXPECT_EQ(ReadString(std::u16string(kLibKey) + u"\\1.0"), u"QXTestServer 1.0 Type Library");
  // This library is registered under locale 0, the neutral one its attributes report.
  EXPECT_EQ(ReadString(std::u16string(kLibKey) + u"\\1.0\\0\\win64"), ServerPath());

  ASSERT_EQ(CallServer("DllUnregisterServer"), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(u"QXTest.Object.1"));
  EXPECT_FALSE(KeyExists(u"AppID\\QXTestServer.DLL"));
  EXPECT_FALSE(KeyExists(kLibKey));
  // The parent keys are shared by every server, so unregistering one must leave them in place.
  EXPECT_TRUE(KeyExists(u"CLSID"));
  EXPECT_TRUE(KeyExists(u"AppID"));

  // Unregistering with the library already gone fails at that step: the class entries are
  // removed, the AppID entries stay.
  ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
  // Taking the library away by hand makes the server's own attempt to unregister it fail, and the
  // export returns that error.
  ASSERT_EQ(UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN64), S_OK);
  EXPECT_EQ(CallServer("DllUnregisterServer"), TYPE_E_REGISTRYACCESS);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_TRUE(KeyExists(u"AppID\\QXTestServer.DLL"));
}

TEST_F(InprocServer, CoCreateInstanceLoadsTheRegisteredModuleAndUnloadsItWhenUnused) {
  ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
  // This is the baseline: registration left nothing loaded, so the module found after activation
  // was loaded by COM.
  ASSERT_EQ(GetModuleHandleW(u"QXTestServer.dll"), nullptr);

  com_ptr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()), S_OK);
  EXPECT_NE(GetModuleHandleW(u"QXTestServer.dll"), nullptr);

  com_ptr<IProvideClassInfo> classInfo;
  ASSERT_EQ(object->QueryInterface(IID_IProvideClassInfo, classInfo.put_void()), S_OK);
  com_ptr<ITypeInfo> info;
  ASSERT_EQ(classInfo->GetClassInfo(info.put()), S_OK);
  TYPEATTR* type = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
  EXPECT_TRUE(type->guid == kClsid);
  info->ReleaseTypeAttr(type);
  // The type and class information go first, so that object alone is left to hold the module in
  // the next check.
  info.reset();
  classInfo.reset();

  // A live object keeps the module.
  CoFreeUnusedLibraries();
  EXPECT_NE(GetModuleHandleW(u"QXTestServer.dll"), nullptr);

  // A second activation uses the module already loaded: one load, one unload.
  com_ptr<IClassFactory> factory;
  // Only the factory is requested this time, and it is dropped without creating an object.
  ASSERT_EQ(CoGetClassObject(kClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.put_void()), S_OK);
  factory.reset();
  object.reset();
  CoFreeUnusedLibraries();
  // With object and factory both released, a single call unloads the module. A second load by COM
  // would have left it in memory.
  EXPECT_EQ(GetModuleHandleW(u"QXTestServer.dll"), nullptr);

  // Activation works again after the unload, and CLSCTX_ALL also accepts an in-process server.
  ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()), S_OK);
  object.reset();
}

TEST_F(InprocServer, ConcurrentActivationsShareOneLoad) {
  ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
  constexpr int kThreads = 8;
  // E_FAIL marks a slot that its thread has not filled in, so a missing result cannot pass as
  // success.
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is copied because the loop goes on changing i. Each thread writes only its own
    // slot of a vector that is never resized, so no lock is needed.
    threads.emplace_back([&results, i] {
      // The test's thread keeps the MTA alive; these threads use it implicitly.
      com_ptr<IUnknown> object;
      results[i] = CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void());
    });
  }
  // All threads must finish before the results are read, and by then each has released its own
  // object.
  for (auto& t : threads) t.join();
  for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
  // One load by COM: one CoFreeUnusedLibraries unloads it completely.
  CoFreeUnusedLibraries();
  EXPECT_EQ(GetModuleHandleW(u"QXTestServer.dll"), nullptr);
}

TEST_F(InprocServer, ActivationFailures) {
  com_ptr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
  // The class is registered only as an in-process server, so asking for a local one gives the same
  // error as an unknown class.
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.put_void()),
            REGDB_E_CLASSNOTREG);
  // Here the class is found and the module loads, but the object does not offer the requested
  // interface.
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, object.put_void()),
            E_NOINTERFACE);
  EXPECT_EQ(object.get(), nullptr);

  // A registration that names a file that is not there.
  const std::u16string key = std::u16string(kClassKey) + u"\\InprocServer32";
  const std::u16string missing = u"C:\\Program Files\\gone.dll";
  // This replaces the default value, the module path, and leaves the rest of the registration
  // alone. The size is in bytes with the terminator: 25 characters make (25 + 1) * 2 = 52.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, missing.c_str(),
                            static_cast<DWORD>((missing.size() + 1) * 2)),
            ERROR_SUCCESS);
  // The class is known this time, so the loader's own error comes back as an HRESULT instead of
  // REGDB_E_CLASSNOTREG.
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(object.get(), nullptr);
}

}  // namespace
