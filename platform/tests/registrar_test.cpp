// The registrar: registry scripts and fixed tables in register and remove mode, and the
// replacement rules, compared through .reg dumps of the registry.
#include <registrar.h>

#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "regfile.h"
#include "testing/machine_root.h"
#include "utf.h"

namespace {

// The tree under HKCR as .reg text (UTF-8 for readable failures); "" when there is none.
std::string Dump(const char16_t* key = u"HKEY_CLASSES_ROOT") {
  std::string bytes;
  platform::RegFileError error;
  // Any export failure gives "", so a test that expects "" is really asserting that HKCR cannot be
  // exported.
  if (platform::ExportRegText(key, &bytes, &error) != ERROR_SUCCESS) return "";
  // Leaves out the two bytes of the byte order mark and counts the rest in UTF-16 units. It relies
  // on a successful export holding at least that mark; a shorter result would wrap the
  // subtraction.
  std::u16string text((bytes.size() - 2) / 2, u'\0');
  // Copies the little-endian bytes straight into char16_t, which gives the right text on a
  // little-endian host.
  std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  return platform::ToUtf8(text);
}

// The path is relative to HKCR. Any failure to open counts as absent, not just a missing key.
bool KeyExists(const char16_t* path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::u16string ReadString(const char16_t* key, const char16_t* name) {
  WCHAR buf[512];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return u"<none>";
  return buf;
}

// Gives each test its own registry root and a registrar that already knows two replacements. Tests
// add more or replace these, and the changes end with the fixture object.
class Registrar : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mRegistrar.AddReplacement(u"APPID", u"{11111111-2222-3333-4444-555555555555}"), S_OK);
    // The path has an apostrophe on purpose. It can be used as it is in a table, but inside a
    // quoted script string it would end the string early, so the quoting test replaces it with a
    // doubled one.
    ASSERT_EQ(mRegistrar.AddReplacement(u"Module", u"C:\\Program Files\\Q'X\\x.dll"), S_OK);
  }
  // Declared before the registrar, so the root is in place when the registrar is built and is
  // still there when it is destroyed.
  qxtesting::ScopedMachineRoot mRoot;
  CRegistrar mRegistrar;
};

// Uses a replacement both as a key name and as value data. AppID is marked NoRemove because it is
// shared; the two keys below it are plain and belong to the script.
constexpr const char16_t* kAppIdScript =
    u"HKCR\n"
    u"{\n"
    u"  NoRemove AppID\n"
    u"  {\n"
    u"    '%APPID%' = s 'QXWmiDiskTEvt'\n"
    u"    'QXWmiDiskTEvt.DLL'\n"
    u"    {\n"
    u"      val AppID = s '%APPID%'\n"
    u"    }\n"
    u"  }\n"
    u"}\n";

TEST_F(Registrar, ScriptRegistersKeysAndValuesWithReplacements) {
  ASSERT_EQ(mRegistrar.StringRegister(kAppIdScript), S_OK);
  EXPECT_EQ(ReadString(u"AppID\\{11111111-2222-3333-4444-555555555555}", nullptr), u"QXWmiDiskTEvt");
  EXPECT_EQ(ReadString(u"AppID\\QXWmiDiskTEvt.DLL", u"AppID"), u"{11111111-2222-3333-4444-555555555555}");
  // Strings are stored with their terminator.
  DWORD size = 0;
  // HKCR itself has no default value, so nothing from the script was written to the root instead
  // of the keys.
  ASSERT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID\\QXWmiDiskTEvt.DLL", 0, KEY_READ, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExW(k, u"AppID", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // The GUID text has 38 characters with its braces and dashes; the terminator makes 39 units, or
  // 78 bytes.
  EXPECT_EQ(size, 39u * 2);
  RegCloseKey(k);

  const std::string once = Dump();
  ASSERT_EQ(mRegistrar.StringRegister(kAppIdScript), S_OK);
  // Registering over an existing registration must change nothing, not even the text of the dump.
  EXPECT_EQ(Dump(), once);
}

TEST_F(Registrar, ScriptValueTypesAndQuoting) {
  // A value meant for a quoted script string comes with its quotes doubled.
  ASSERT_EQ(mRegistrar.AddReplacement(u"MODULE", u"C:\\Program Files\\Q''X\\x.dll"), S_OK);
  // Doubling is the escape for both special characters: '' gives one apostrophe and %% one percent
  // sign. The number may be decimal (42 is 2a) or hex with 0x, and b takes pairs of hex digits. A
  // name in braces has to be read as one key name, not as the start of a block.
  ASSERT_EQ(mRegistrar.StringRegister(u"HKCR { NoRemove Test { val S = s 'it''s' val E = e '%%PATH%%' val D = d 42 "
                                      u"val H = d '0x1F' val B = b '00FF' val M = m 'a' 'b' {CLSID-LIKE} = s 'braced' "
                                      u"Dir = s '%MODULE%' } }"),
            S_OK);
  const std::string dump = Dump(u"HKEY_CLASSES_ROOT\\Test");
  EXPECT_NE(dump.find("\"S\"=\"it's\""), std::string::npos) << dump;
  // Shows %PATH% stored unexpanded: six characters and a terminator, 14 bytes.
  EXPECT_NE(dump.find("\"E\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"D\"=dword:0000002a"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"H\"=dword:0000001f"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"B\"=hex:00,ff"), std::string::npos) << dump;
  // Both strings keep their terminators and a last NUL ends the list: 5 units, 10 bytes.
  EXPECT_NE(dump.find("\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00"), std::string::npos) << dump;
  EXPECT_EQ(ReadString(u"Test\\{CLSID-LIKE}", nullptr), u"braced");
  // %MODULE% finds the doubled form, which parses back to one apostrophe. This also shows that
  // adding under MODULE replaced the Module entry from SetUp, as names match without case.
  EXPECT_EQ(ReadString(u"Test\\Dir", nullptr), u"C:\\Program Files\\Q'X\\x.dll");
}

TEST_F(Registrar, ScriptRemoveKeepsNoRemoveAndKeysOthersAddedTo) {
  ASSERT_EQ(mRegistrar.StringRegister(kAppIdScript), S_OK);
  ASSERT_EQ(mRegistrar.StringUnregister(kAppIdScript), S_OK);
  // AppID is now empty and still stays, because NoRemove holds whether or not anything is left
  // inside.
  EXPECT_TRUE(KeyExists(u"AppID"));
  EXPECT_FALSE(KeyExists(u"AppID\\{11111111-2222-3333-4444-555555555555}"));
  EXPECT_FALSE(KeyExists(u"AppID\\QXWmiDiskTEvt.DLL"));
  // Removing again: missing keys and values are no error.
  EXPECT_EQ(mRegistrar.StringUnregister(kAppIdScript), S_OK);

  // A subkey someone else added keeps its parent; the declared value still goes.
  ASSERT_EQ(mRegistrar.StringRegister(kAppIdScript), S_OK);
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"AppID\\QXWmiDiskTEvt.DLL\\Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &other, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(other);
  ASSERT_EQ(mRegistrar.StringUnregister(kAppIdScript), S_OK);
  // A plain key is deleted only if no foreign subkey remains, so removal has to go by the script's
  // entries and not by whole trees.
  EXPECT_TRUE(KeyExists(u"AppID\\QXWmiDiskTEvt.DLL\\Other"));
  EXPECT_EQ(ReadString(u"AppID\\QXWmiDiskTEvt.DLL", u"AppID"), u"<none>");
  EXPECT_FALSE(KeyExists(u"AppID\\{11111111-2222-3333-4444-555555555555}"));
}

TEST_F(Registrar, ForceRemoveRebuildsOnRegisterAndRemovesTheTree) {
  const char16_t* script = u"HKCR { ForceRemove Tree = s 'x' { Child = s 'y' } }";
  ASSERT_EQ(mRegistrar.StringRegister(script), S_OK);
  HKEY stray = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Tree\\Stray", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &stray, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(stray);
  // The second registration clears the old tree before writing it, which drops Stray and makes
  // Child anew.
  ASSERT_EQ(mRegistrar.StringRegister(script), S_OK);
  EXPECT_FALSE(KeyExists(u"Tree\\Stray"));
  EXPECT_TRUE(KeyExists(u"Tree\\Child"));
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Tree\\Stray", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &stray, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(stray);
  // Stray is back at this point. Under a plain key it would keep Tree alive, as in the test above;
  // ForceRemove takes it along.
  ASSERT_EQ(mRegistrar.StringUnregister(script), S_OK);
  EXPECT_FALSE(KeyExists(u"Tree"));
}

TEST_F(Registrar, BadReplacementsAndBadScriptsFailAndWriteNothing) {
  // Several of these name a valid key before the mistake. A registrar that wrote while parsing
  // would leave Key behind, for example with the last script, where just the closing brace is
  // missing.
  const char16_t* cases[] = {
      u"HKCR { Key = s '%UNKNOWN%' }",
      u"HKCR { Key = s '%ABCDEFGHIJKLMNOPQRSTUVWXYZ012345%' }",  // 32 characters
      u"HKCR { Key = s '%APPID' }",
      u"HKCR { Key = s 'unterminated }",
      u"HKCR { Key = x 'bad type' }",
      u"HKCR { Key = d 'notanumber' }",
      u"HKCR { Key { val = s 'no name' } }",
      u"HKXX { Key }",
      u"HKCR { Key ",
  };
  for (const char16_t* script : cases) {
    EXPECT_EQ(mRegistrar.StringRegister(script), DISP_E_EXCEPTION) << platform::ToUtf8(script);
    // An empty dump after each script also means the next one starts from an empty tree.
    EXPECT_EQ(Dump(), "") << platform::ToUtf8(script);
  }
  // 31 characters is still a name; %% is one percent sign.
  ASSERT_EQ(mRegistrar.AddReplacement(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", u"long"), S_OK);
  // The lower-case reference finds the upper-case name, and the text after it is kept, so the
  // value becomes "long 100%".
  ASSERT_EQ(mRegistrar.StringRegister(u"HKCR { Key = s '%abcdefghijklmnopqrstuvwxyz01234% 100%%' }"), S_OK);
  EXPECT_EQ(ReadString(u"Key", nullptr), u"long 100%");
}

// The per-class rows of an in-process server, in registration order.
const REGISTRY_TABLE_ROW kClassRows[] = {
    {u"Q.Prov.1", REGKEY_PLAIN, u"", u"%FriendlyName%"},
    {u"Q.Prov.1\\CLSID", REGKEY_PLAIN, u"", u"%CLSID%"},
    {u"Q.Prov", REGKEY_PLAIN, u"", u"%FriendlyName%"},
    {u"Q.Prov\\CLSID", REGKEY_PLAIN, u"", u"%CLSID%"},
    {u"Q.Prov\\CurVer", REGKEY_PLAIN, u"", u"Q.Prov.1"},
    {u"CLSID", REGKEY_NOREMOVE, nullptr, nullptr},
    {u"CLSID\\%CLSID%", REGKEY_FORCEREMOVE, u"", u"%FriendlyName%"},
    {u"CLSID\\%CLSID%\\ProgID", REGKEY_PLAIN, u"", u"Q.Prov.1"},
    {u"CLSID\\%CLSID%\\VersionIndependentProgID", REGKEY_PLAIN, u"", u"Q.Prov"},
    {u"CLSID\\%CLSID%\\Programmable", REGKEY_FORCEREMOVE, nullptr, nullptr},
    {u"CLSID\\%CLSID%\\InprocServer32", REGKEY_PLAIN, u"", u"%Module%"},
    {u"CLSID\\%CLSID%\\InprocServer32", REGKEY_PLAIN, u"ThreadingModel", u"both"},
    {u"CLSID\\%CLSID%", REGKEY_PLAIN, u"AppID", u"%APPID%"},
    {u"CLSID\\%CLSID%\\TypeLib", REGKEY_PLAIN, u"", u"%APPID%"},
};
// Counts the rows of the array itself, so rows can be added without touching the calls below.
constexpr size_t kRows = sizeof kClassRows / sizeof kClassRows[0];

TEST_F(Registrar, TableRegisterTwiceEqualsOnceAndRemoveTakesTheClassTrees) {
  ASSERT_EQ(mRegistrar.AddReplacement(u"CLSID", u"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"), S_OK);
  ASSERT_EQ(mRegistrar.AddReplacement(u"FriendlyName", u"CProv Object"), S_OK);
  ASSERT_EQ(mRegistrar.TableRegister(HKEY_CLASSES_ROOT, kClassRows, kRows), S_OK);
  // The apostrophe arrives undoubled: table data is not parsed as a quoted script string.
  EXPECT_EQ(ReadString(u"CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\\InprocServer32", nullptr),
            u"C:\\Program Files\\Q'X\\x.dll");
  EXPECT_EQ(ReadString(u"CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\\InprocServer32", u"ThreadingModel"), u"both");
  EXPECT_EQ(ReadString(u"CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", u"AppID"),
            u"{11111111-2222-3333-4444-555555555555}");
  EXPECT_TRUE(KeyExists(u"CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\\Programmable"));
  const std::string once = Dump();
  ASSERT_EQ(mRegistrar.TableRegister(HKEY_CLASSES_ROOT, kClassRows, kRows), S_OK);
  EXPECT_EQ(Dump(), once);

  // Someone else's class under CLSID and someone's subkey inside ours.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{OTHER}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\\Added", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  // The class key's FORCEREMOVE row takes the whole tree, including Added, which no row names.
  // CLSID is NOREMOVE and stays, and {OTHER} with it.
  ASSERT_EQ(mRegistrar.TableUnregister(HKEY_CLASSES_ROOT, kClassRows, kRows), S_OK);
  EXPECT_FALSE(KeyExists(u"Q.Prov.1"));
  EXPECT_FALSE(KeyExists(u"Q.Prov"));
  EXPECT_FALSE(KeyExists(u"CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"));
  EXPECT_TRUE(KeyExists(u"CLSID\\{OTHER}"));
  // Removing what is already gone is no error.
  EXPECT_EQ(mRegistrar.TableUnregister(HKEY_CLASSES_ROOT, kClassRows, kRows), S_OK);
}

TEST_F(Registrar, TableWithAnUnknownReplacementFails) {
  const REGISTRY_TABLE_ROW rows[] = {{u"CLSID\\%NOPE%", REGKEY_PLAIN, u"", u"x"}};
  EXPECT_EQ(mRegistrar.TableRegister(HKEY_CLASSES_ROOT, rows, 1), DISP_E_EXCEPTION);
  // Not even CLSID, the valid first part of the path, may be created before the unknown name is
  // found.
  EXPECT_EQ(Dump(), "");
}

}  // namespace
