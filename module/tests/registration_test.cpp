// DllRegisterServer and DllUnregisterServer of the real module file against the registry of
// the test's own machine: the entries written (compared with a .reg file kept here), the
// type library, registering twice, the unregistration rules, and CoCreateInstance through
// InprocServer32 afterwards.
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include <regfile.h>

#include "module/tests/support/module_file.h"
#include "monitor/event_consumer_provider.h"
#include "provider/indication_provider.h"
#include "testing/machine_root.h"
#include "wmi/tests/support/wbem_fakes.h"

namespace {

using moduletest::CLoadedModule;

// The identifiers are spelled out here, so a changed one in the module makes the tests fail. The
// type library carries the same identifier as the application, so kAppId also names the key under
// TypeLib.
constexpr char16_t kAppId[] = u"{F105D9FA-A9A2-4FB0-A5B8-35E0F331406A}";
constexpr char16_t kIndProvClsid[] = u"{A40B1F08-EDA9-469D-B9E9-7E31D14CFEBE}";
constexpr char16_t kConsProvClsid[] = u"{983B5F27-AFDF-49F0-8C39-447DD6CF9325}";

// Joins byte pairs low byte first, skips a leading byte order mark and drops carriage returns. The
// bytes FF FE 41 00 0D 00 0A 00 become "A" and a line feed. A unit outside ASCII becomes a
// question mark, and an odd last byte is ignored.
std::string Utf16LeToAscii(const std::string& bytes) {
  std::string text;
  size_t start = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit != '\r') text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}

// The .reg text of HKEY_CLASSES_ROOT without the type library's tree (its layout belongs to
// RegisterTypeLib) and with the module's path written as @MODULE@.
std::string ClassesRootExport() {
  std::string bytes;
  platform::RegFileError error;
  EXPECT_EQ(platform::ExportRegText(u"HKEY_CLASSES_ROOT", &bytes, &error), ERROR_SUCCESS) << error.message;
  std::istringstream lines(Utf16LeToAscii(bytes));
  std::string out, line;
  bool skipping = false;
  const std::string modulePath = moduletest::ModuleFilePath();
  while (std::getline(lines, line)) {
    // Only a key header changes the flag, so the value lines below a header share its fate until
    // the next one. The prefix test covers TypeLib and all its subkeys.
    if (!line.empty() && line[0] == '[') skipping = line.rfind("[HKEY_CLASSES_ROOT\\TypeLib", 0) == 0;
    if (skipping) continue;
    // One line can hold the path more than once. The search restarts at the beginning each time
    // and ends because the replacement text does not contain the path.
    for (size_t at = line.find(modulePath); at != std::string::npos; at = line.find(modulePath)) {
      line.replace(at, modulePath.size(), "@MODULE@");
    }
    out += line + "\n";
  }
  return out;
}

// A file that cannot be opened yields an empty string, which does not match the export of a
// registered module, so the comparison still fails.
std::string ExpectedExport() {
  std::ifstream file(moduletest::SourcePath("module/tests/testdata/registered.reg"));
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool KeyExists(const std::u16string& subkey) {
  HKEY key = nullptr;
  // Any failure to open the key counts as absent, not only a missing key.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::u16string DefaultValue(const std::u16string& subkey, const char16_t* name = nullptr) {
  WCHAR data[1024] = {};
  // One character of the zeroed buffer is withheld from the size, so the text is terminated in any
  // case.
  DWORD size = sizeof data - sizeof(WCHAR);
  if (RegGetValueW(HKEY_CLASSES_ROOT, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return u"<none>";
  }
  return data;
}

// Returns void because ASSERT_EQ can only be used in such a function. Missing parent keys are
// created along the way, and a key that already exists is simply opened.
void CreateKey(const std::u16string& subkey) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class RegistrationTest : public ::testing::Test {
 protected:
  qxtesting::ScopedMachineRoot root;
  wmitest::ScopedComInit com;
};

TEST_F(RegistrationTest, WritesExactlyTheApplicationClassAndTypeLibraryEntries) {
  CLoadedModule module;
  ASSERT_EQ(module.Register(), S_OK);
  EXPECT_EQ(ClassesRootExport(), ExpectedExport());
  const std::u16string typeLib = std::u16string(u"TypeLib\\") + kAppId + u"\\1.0";
  EXPECT_EQ(DefaultValue(typeLib), u"QXWmiDiskTEvt 1.0 Type Library");
  EXPECT_EQ(DefaultValue(typeLib + u"\\0\\win64"), moduletest::ModuleFilePathWide());
}

TEST_F(RegistrationTest, RegisteringTwiceEqualsRegisteringOnce) {
  CLoadedModule module;
  ASSERT_EQ(module.Register(), S_OK);
  const std::string once = ClassesRootExport();
  // The extra key must vanish in the second registration, because the export afterwards has to
  // equal the one taken before the key was added.
  CreateKey(std::u16string(u"CLSID\\") + kIndProvClsid + u"\\Programmable\\Stale");  // rebuilt: ForceRemove
  ASSERT_EQ(module.Register(), S_OK);
  EXPECT_EQ(ClassesRootExport(), once);
}

TEST_F(RegistrationTest, RestoresTheThreadLocaleOnEveryPath) {
  CLoadedModule module;
  // A locale set explicitly gives the test a known value to find again after a successful
  // registration, a successful removal and a failing removal.
  ASSERT_TRUE(SetThreadLocale(0x0409));
  EXPECT_EQ(module.Register(), S_OK);
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  EXPECT_EQ(module.Unregister(), S_OK);
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  EXPECT_NE(module.Unregister(), S_OK) << "the type library is no longer registered";
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
}

TEST_F(RegistrationTest, UnregisterRules) {
  const std::u16string indClass = std::u16string(u"CLSID\\") + kIndProvClsid;
  const std::u16string consClass = std::u16string(u"CLSID\\") + kConsProvClsid;
  const std::u16string appId = std::u16string(u"AppID\\") + kAppId;
  struct Case {
    const char* name;
    std::u16string addBefore;      // a key someone else added, or empty
    // When false, the test deletes the library's tree between registering and unregistering, so
    // the removal fails at its type library step.
    bool typeLibRegistered;
    bool succeeds;
    // The key stays for one of two reasons: a foreign subkey sits below it, or the removal failed
    // before the identifier's script ran.
    bool appIdKeyStays;            // AppID\{APPID}
  };
  // A foreign subkey inside a class tree goes with the tree. One under the application identifier
  // keeps that key alive, yet the removal still succeeds. Without the type library the classes are
  // removed, the next step fails and both AppID entries stay.
  const Case cases[] = {
      {"plain", u"", true, true, false},
      {"foreign subkey in a class tree", indClass + u"\\InprocServer32\\Foreign", true, true, false},
      {"foreign subkey under the application identifier", appId + u"\\Foreign", true, true, true},
      {"type library not registered", u"", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a machine root of its own, so what one case leaves behind cannot affect the
    // next. It is declared before the module, which is therefore unloaded first.
    qxtesting::ScopedMachineRoot machine;
    CLoadedModule module;
    ASSERT_EQ(module.Register(), S_OK);
    if (!c.addBefore.empty()) CreateKey(c.addBefore);
    if (!c.typeLibRegistered) {
      ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::u16string(u"TypeLib\\") + kAppId).c_str()), ERROR_SUCCESS);
    }
    const HRESULT hr = module.Unregister();
    EXPECT_EQ(SUCCEEDED(hr), c.succeeds) << std::hex << hr;
    // The class entries go first, whatever follows.
    for (const std::u16string& gone :
         {indClass, consClass, std::u16string(u"QXWmiDiskTEvt.QXDiskTIndProv"),
          std::u16string(u"QXWmiDiskTEvt.QXDiskTIndProv.1"), std::u16string(u"QXWmiDiskTEvt.QXDiskTEventConsProv"),
          std::u16string(u"QXWmiDiskTEvt.QXDiskTEventConsProv.1")}) {
      EXPECT_FALSE(KeyExists(gone));
    }
    // The parent keys are shared with other software, so they must survive the removal.
    EXPECT_TRUE(KeyExists(u"CLSID"));
    EXPECT_TRUE(KeyExists(u"AppID"));
    EXPECT_FALSE(KeyExists(std::u16string(u"TypeLib\\") + kAppId));
    EXPECT_EQ(KeyExists(appId), c.appIdKeyStays);
    // This entry follows the success of the whole call and not appIdKeyStays: in the third case it
    // is gone although the identifier's own key remains.
    EXPECT_EQ(KeyExists(u"AppID\\QXWmiDiskTEvt.DLL"), !c.succeeds) << "the script runs only after the type library";
  }
}

TEST_F(RegistrationTest, CoCreateInstanceFindsBothClassesThroughInprocServer32) {
  {
    // The module is unloaded at the end of this block and only its registry entries remain, so
    // CoCreateInstance has to find and load the file through them.
    CLoadedModule module;
    ASSERT_EQ(module.Register(), S_OK);
  }
  com_ptr<IWbemProviderInit> provider;
  EXPECT_EQ(CoCreateInstance(CLSID_QXDiskTIndProv, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemProviderInit,
                             provider.put_void()),
            S_OK);
  com_ptr<IWbemEventConsumerProvider> consumer;
  EXPECT_EQ(CoCreateInstance(CLSID_QXDiskTEventConsProv, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IWbemEventConsumerProvider, consumer.put_void()),
            S_OK);
  com_ptr<IProvideClassInfo> info = provider.query<IProvideClassInfo>();
  ASSERT_TRUE(info);
  com_ptr<ITypeInfo> typeInfo;
  // This succeeds because the registration above included the type library, from which the class
  // information is read.
  EXPECT_EQ(info->GetClassInfo(typeInfo.put()), S_OK);
  EXPECT_TRUE(typeInfo);
}

}  // namespace
