// The Reg* functions against a store of their own: dispositions, names, sizes, rights, deletion.
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "testing/machine_root.h"

namespace {

// Exercises the Reg* calls on a store private to each test, from creating and opening keys through
// reading, enumerating and deleting. The fixture opens one key with full access, and the tests
// work below it through that handle. Some tests also change the SQLite file behind the store
// through a connection of their own, to stand in for another process or an older state. Where a
// new connection matters, the check runs in a forked child, which reports through its exit status.
constexpr const WCHAR* kTestKey = u"Software\\QxTest";

// Owns the store and the open test key. The key is closed in TearDown, which runs before the
// members are destroyed, so the root still exists at that moment.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &mKey, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed on its ASSERT, and then there is no handle to close.
    if (mKey) RegCloseKey(mKey);
  }

  // The byte count covers the terminator unless the caller asks for a raw string: "abc" gives 8
  // bytes, or 6 without it. The copy is needed because a string_view does not promise a terminator
  // after its text.
  LONG SetString(HKEY key, const WCHAR* name, std::u16string_view text, bool terminated = true) {
    const DWORD bytes = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(WCHAR));
    std::u16string copy(text);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(copy.c_str()), bytes);
  }
  LONG SetDword(HKEY key, const WCHAR* name, DWORD v) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  }

  qxtesting::ScopedMachineRoot mRoot;
  HKEY mKey = nullptr;
};

TEST_F(Registry, CreateReportsWhetherTheKeyIsNew) {
  // The cases depend on their order: each one that expects an existing key relies on an earlier
  // one having made it. The last also shows that one trailing backslash is accepted.
  struct Case {
    const WCHAR* path;
    DWORD disposition;
  } cases[] = {
      {u"A", REG_CREATED_NEW_KEY},
      {u"A", REG_OPENED_EXISTING_KEY},
      {u"a", REG_OPENED_EXISTING_KEY},  // names compare without case
      {u"A\\B\\C", REG_CREATED_NEW_KEY},  // every missing component is made
      {u"a\\b\\c\\", REG_OPENED_EXISTING_KEY},
  };
  for (const auto& c : cases) {
    HKEY k = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(mKey, c.path, 0, nullptr, 0, KEY_READ, nullptr, &k, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, c.disposition) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    RegCloseKey(k);
  }
}

TEST_F(Registry, OpenFailsAsDocumented) {
  // Starts as a non-null value, so the null check below proves that a failed open clears the
  // output handle.
  HKEY k = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(mKey, u"Missing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(RegOpenKeyExW(mKey, u"\\Leading", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(mKey, u"A\\\\B", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(mKey, u"X", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A number that was never handed out as a handle must be refused, not used.
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234), u"X", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  // 256 characters is one over the limit for a key name; after pop_back the 255 that remain are
  // accepted.
  std::u16string tooLong(256, u'n');
  EXPECT_EQ(RegCreateKeyExW(mKey, tooLong.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  tooLong.pop_back();
  ASSERT_EQ(RegCreateKeyExW(mKey, tooLong.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(Registry, NamesKeepTheirCaseAndMatchWithoutIt) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(mKey, u"MixedCase\u00C9t\u00E9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  // The accented letters are in the other case too, so matching has to go beyond ASCII.
  ASSERT_EQ(RegOpenKeyExW(mKey, u"MIXEDCASE\u00C9T\u00C9", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);

  ASSERT_EQ(SetDword(mKey, u"LogLevel", 2), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(mKey, u"LOGLEVEL", 4), ERROR_SUCCESS);  // replaces, keeps the first spelling
  DWORD v = 0, size = sizeof(v), type = 0;
  ASSERT_EQ(RegQueryValueExW(mKey, u"loglevel", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 4u);

  WCHAR name[64];
  DWORD chars = 64;
  ASSERT_EQ(RegEnumValueW(mKey, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // One value is listed under its first spelling, although the second write used capitals and
  // changed the data.
  EXPECT_EQ(std::u16string(name, chars), u"LogLevel");
  chars = 64;
  ASSERT_EQ(RegEnumKeyExW(mKey, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, chars), u"MixedCase\u00C9t\u00E9");
}

TEST_F(Registry, QueryFollowsTheByteSizeProtocol) {
  ASSERT_EQ(SetString(mKey, u"Text", u"abc"), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // No buffer: the size needed, success.
  ASSERT_EQ(RegQueryValueExW(mKey, u"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // Sizes are in bytes: three characters and the terminator are 4 units, so 8.
  EXPECT_EQ(size, 8u);
  // Too small: ERROR_MORE_DATA, the size needed and the type.
  WCHAR buf[8] = {};
  // Room for the text but not for its terminator, which still counts as too small.
  size = 6;
  type = 0;
  EXPECT_EQ(RegQueryValueExW(mKey, u"Text", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // Large enough: the bytes written.
  size = sizeof(buf);
  ASSERT_EQ(RegQueryValueExW(mKey, u"Text", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  // Data without a size is a bad call; a missing value is not found.
  EXPECT_EQ(RegQueryValueExW(mKey, u"Text", nullptr, &type, reinterpret_cast<BYTE*>(buf), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(mKey, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, StringsComeBackAsStoredButGetValueTerminatesThem) {
  ASSERT_EQ(SetString(mKey, u"Raw", u"abcd", /*terminated=*/false), ERROR_SUCCESS);
  WCHAR buf[16];
  // The filler makes untouched memory visible: a terminator written after the four characters
  // would replace the fifth '#'.
  std::fill(std::begin(buf), std::end(buf), u'#');
  DWORD size = sizeof(buf);
  ASSERT_EQ(RegQueryValueExW(mKey, u"Raw", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buf[4], u'#');  // no terminator was stored, none is returned

  DWORD type = 0;
  size = 0;
  ASSERT_EQ(RegGetValueW(mKey, nullptr, u"Raw", RRF_RT_REG_SZ, &type, nullptr, &size), ERROR_SUCCESS);
  // The 8 stored bytes plus 2 for the terminator that RegGetValueW adds. The size query has to
  // count it as well, or a buffer of the reported size would be too small for the read.
  EXPECT_EQ(size, 10u);
  size = sizeof(buf);
  ASSERT_EQ(RegGetValueW(mKey, nullptr, u"Raw", RRF_RT_REG_SZ, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::u16string(buf), u"abcd");
}

TEST_F(Registry, GetValueFiltersTypesAndSizes) {
  ASSERT_EQ(SetDword(mKey, u"Dword", 7), ERROR_SUCCESS);
  ASSERT_EQ(SetString(mKey, u"Text", u"x"), ERROR_SUCCESS);
  // Storing does not check the length against the type; the mismatch comes up when a caller asks
  // RegGetValueW for a DWORD.
  const BYTE three[3] = {1, 2, 3};
  ASSERT_EQ(RegSetValueExW(mKey, u"Short", 0, REG_DWORD, three, 3), ERROR_SUCCESS);
  // A zero type mask allows nothing and is a bad call, whereas a mask that does not fit the stored
  // type gives ERROR_UNSUPPORTED_TYPE.
  struct Case {
    const WCHAR* name;
    DWORD flags;
    LONG expected;
  } cases[] = {
      {u"Dword", RRF_RT_REG_DWORD, ERROR_SUCCESS},
      {u"Dword", RRF_RT_DWORD, ERROR_SUCCESS},
      {u"Dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE},
      {u"Text", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE},
      {u"Text", RRF_RT_ANY, ERROR_SUCCESS},
      {u"Short", RRF_RT_REG_DWORD, ERROR_DATATYPE_MISMATCH},
      {u"Missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND},
      {u"Text", 0, ERROR_INVALID_PARAMETER},
      {u"Text", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER},  // needs RRF_NOEXPAND
  };
  for (const auto& c : cases) {
    BYTE buf[16];
    DWORD size = sizeof(buf);
    EXPECT_EQ(RegGetValueW(mKey, nullptr, c.name, c.flags, nullptr, buf, &size), c.expected) << c.flags;
  }
  // All bits set at first, so the zero read afterwards can only come from RRF_ZEROONFAILURE.
  DWORD v = 0xFFFFFFFF, size = sizeof(v);
  EXPECT_EQ(RegGetValueW(mKey, nullptr, u"Text", RRF_RT_DWORD | RRF_ZEROONFAILURE, nullptr, &v, &size),
            ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(v, 0u);
}

TEST_F(Registry, GetValueExpandsUnlessToldNot) {
  // Set in capitals and referenced in lower case below, so the look-up has to ignore case.
  setenv("QX_TEST_DIR", "/srv/qx", 1);
  std::u16string text = u"%qx_test_dir%\\logs %UNKNOWN_QX_VAR%";
  ASSERT_EQ(RegSetValueExW(mKey, u"Folder", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  WCHAR buf[128];
  DWORD size = sizeof(buf), type = 0;
  // A caller that asks for REG_SZ gets the expanded text, and the type says REG_SZ too, though
  // REG_EXPAND_SZ is stored. An unknown variable stays in the text with its percent signs.
  ASSERT_EQ(RegGetValueW(mKey, nullptr, u"Folder", RRF_RT_REG_SZ, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::u16string(buf), u"/srv/qx\\logs %UNKNOWN_QX_VAR%");
  size = sizeof(buf);
  ASSERT_EQ(RegGetValueW(mKey, nullptr, u"Folder", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(std::u16string(buf), text);
}

TEST_F(Registry, DefaultValueIsTheEmptyName) {
  ASSERT_EQ(SetString(mKey, nullptr, u"default"), ERROR_SUCCESS);
  WCHAR buf[16];
  DWORD size = sizeof(buf);
  // Written under a null name and read under an empty one: both address the same value.
  ASSERT_EQ(RegQueryValueExW(mKey, u"", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"default");
  EXPECT_EQ(RegDeleteValueW(mKey, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(mKey, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ReadOnlyHandleRefusesChanges) {
  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &ro), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(ro, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  // V does not exist here, yet the answer is access denied: rights are checked before the value is
  // looked up.
  EXPECT_EQ(RegDeleteValueW(ro, u"V"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExW(ro, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(ro, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(ro);

  // The reverse case: a handle that may set values may not read them.
  HKEY wo = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_SET_VALUE, &wo), ERROR_SUCCESS);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(wo, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_ACCESS_DENIED);
  RegCloseKey(wo);
}

TEST_F(Registry, DeleteKeyOnlyWithoutSubkeys) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(mKey, u"Parent\\Child", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  // Opens the Parent that the deeper path created on its way, this time with the right to set
  // values.
  ASSERT_EQ(RegCreateKeyExW(mKey, u"Parent", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, u"V", 1), ERROR_SUCCESS);
  RegCloseKey(k);

  // Refused because of Child, not because of the value; once Child is gone the same call succeeds.
  EXPECT_EQ(RegDeleteKeyW(mKey, u"Parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(mKey, u"Parent\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(mKey, u"Parent\\Child"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(mKey, u"Parent"), ERROR_SUCCESS);  // its values go with it
  EXPECT_EQ(RegOpenKeyExW(mKey, u"Parent", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // An empty path would mean the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, DeleteTreeRemovesEverythingBelow) {
  HKEY k = nullptr;
  // The branches differ in depth, so deletion has to descend more than one level.
  for (const WCHAR* p : {u"T\\A\\B\\C", u"T\\A\\D", u"T\\E"}) {
    ASSERT_EQ(RegCreateKeyExW(mKey, p, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, u"V", 1), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  ASSERT_EQ(RegOpenKeyExW(mKey, u"T", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, u"Top", 1), ERROR_SUCCESS);
  // NULL subkey: everything below and the key's values go, the key stays.
  ASSERT_EQ(RegDeleteTreeW(k, nullptr), ERROR_SUCCESS);
  // Non-zero at first, so the zeros checked below must have been written by the call.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(k);
  EXPECT_EQ(RegDeleteTreeW(mKey, u"T"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(mKey, u"T"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, HandleToADeletedKeyReportsIt) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(mKey, u"Doomed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(mKey, u"Doomed"), ERROR_SUCCESS);
  DWORD size = 0;
  // An open handle outlives its key. Calls on it report the deletion and not a missing value.
  EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(k, u"V", 1), ERROR_KEY_DELETED);
  // A key made again under the same name is another key.
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExW(mKey, u"Doomed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, nullptr), ERROR_SUCCESS);
  // The old handle is tied to the key it opened, not to the path, so the new Doomed does not bring
  // it back to life.
  EXPECT_EQ(SetDword(k, u"V", 1), ERROR_KEY_DELETED);
  RegCloseKey(again);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // The first close succeeds even though the key is gone, and it ends the handle; the second has
  // nothing left to close.
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ClassesRootIsTheMachineClassesKey) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(k, nullptr, u"Friendly"), ERROR_SUCCESS);
  RegCloseKey(k);
  WCHAR buf[32];
  DWORD size = sizeof(buf);
  // Written through HKCR and read through its place under HKLM, with the case changed in both
  // SOFTWARE and {x}.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{x}", nullptr, RRF_RT_REG_SZ, nullptr, buf,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"Friendly");
}

TEST_F(Registry, EnumerationIsAlphabeticalAndBounded) {
  HKEY k = nullptr;
  for (const WCHAR* n : {u"beta", u"Alpha", u"gamma"}) {
    ASSERT_EQ(RegCreateKeyExW(mKey, n, 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  std::vector<std::u16string> seen;
  // The loop has no bound of its own: ERROR_NO_MORE_ITEMS is the normal way out, and another error
  // ends the test through the ASSERT.
  for (DWORD i = 0;; ++i) {
    WCHAR name[16];
    // The call replaces the capacity with the length of the name, so it has to be set again on
    // each turn.
    DWORD chars = 16;
    const LONG e = RegEnumKeyExW(mKey, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, ERROR_SUCCESS);
    seen.emplace_back(name, chars);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
  WCHAR small[5];
  DWORD chars = 5;  // "Alpha" needs 6 with the terminator
  EXPECT_EQ(RegEnumKeyExW(mKey, 0, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
}

// Enumeration continues from where the last call stopped; a change in between, by this
// process or by another connection, must still make an index mean the position as it is now.
TEST_F(Registry, EnumerationIndexIsThePositionAfterAnyChange) {
  for (const WCHAR* n : {u"a", u"c", u"e"}) ASSERT_EQ(SetDword(mKey, n, 0), ERROR_SUCCESS);
  // Turns the end of the list and other errors into marker texts, so that each position can be
  // checked with one comparison.
  auto nameAt = [&](DWORD i) -> std::u16string {
    WCHAR name[16];
    DWORD chars = 16;
    const LONG e = RegEnumValueW(mKey, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) return u"<end>";
    return e == ERROR_SUCCESS ? std::u16string(name, chars) : u"<error>";
  };
  EXPECT_EQ(nameAt(0), u"a");
  EXPECT_EQ(nameAt(1), u"c");
  ASSERT_EQ(SetDword(mKey, u"b", 0), ERROR_SUCCESS);  // now a b c e
  // The last read stopped after c, the old index 1. Continuing from there would give e, but with b
  // inserted index 2 is c.
  EXPECT_EQ(nameAt(2), u"c");

  sqlite3* db = nullptr;
  // A second connection, so the change bypasses whatever this process remembers about its
  // enumeration.
  ASSERT_EQ(sqlite3_open((mRoot.path() + "/registry.db").c_str(), &db), SQLITE_OK);
  // Waits up to five seconds for a lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // The fold column holds the upper-case form, so the value named a is matched as 'A'.
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM vals WHERE fold = 'A'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);  // now b c e
  // The indexes are asked for out of order, so neither a step forward from the last position nor a
  // remembered end can give the right answers.
  EXPECT_EQ(nameAt(3), u"<end>");
  EXPECT_EQ(nameAt(2), u"e");
  EXPECT_EQ(nameAt(0), u"b");
  EXPECT_EQ(nameAt(1), u"c");
}

TEST_F(Registry, InfoReportsCountsAndLongestEntries) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(mKey, u"Sub\U0001F600", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  // Ten characters for the longest name; the data is 10 characters and a terminator, so 22 bytes
  // against 4 for the DWORD.
  ASSERT_EQ(SetString(mKey, u"LongerName", u"0123456789"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(mKey, u"D", 1), ERROR_SUCCESS);
  DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyW(mKey, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(maxSub, 5u);  // UTF-16 code units: the emoji is two
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 10u);
  EXPECT_EQ(maxData, 22u);
  // FILETIME counts 100 ns steps from 1601, and its low half overflows after about 430 seconds, so
  // a real time has a non-zero high half.
  EXPECT_NE(written.dwHighDateTime, 0u);
}

TEST_F(Registry, VolatileKeysHoldOnlyVolatileChildrenAndEndWithTheBoot) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(mKey, u"Vol", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  HKEY child = nullptr;
  // A stable key would outlive its parent, so the create is refused; the same call with the
  // volatile option goes through.
  EXPECT_EQ(RegCreateKeyExW(k, u"Stable", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(RegCreateKeyExW(k, u"Also", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(child);
  RegCloseKey(k);

  // Pretend the key was made in an earlier boot; the next connection drops it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((mRoot.path() + "/registry.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // The boot column is set just for volatile keys, which is why the NOT NULL filter leaves QxTest
  // itself alone.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE keys SET boot = 'earlier' WHERE boot IS NOT NULL", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // a fresh process opens its own connection
    HKEY gone = nullptr;
    // _exit ends the child without running the fixture's or the program's cleanup, which belongs
    // to the parent. Only the status travels back, 0 for the expected result.
    _exit(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QxTest\\Vol", 0, KEY_READ, &gone) == ERROR_FILE_NOT_FOUND
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so WIFEXITED has to be tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Registry, RootsOfTwoMachinesAreSeparate) {
  ASSERT_EQ(SetDword(mKey, u"Here", 1), ERROR_SUCCESS);
  {
    // From here to the end of the block the predefined roots lead to the new, empty store; mKey
    // was opened before it.
    qxtesting::ScopedMachineRoot other;
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  }
  // An open handle keeps the store it was opened in.
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(mKey, u"Here", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
}

}  // namespace

namespace {

// Runs `sql` on the store directly, as an earlier build would have left it.
void EditStore(const std::string& root, const char* sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(sqlite3_open((root + "/registry.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Runs `check` in a fresh process, which opens a connection of its own; true when it passed.
template <class F>
bool InFreshProcess(F check) {
  const pid_t pid = fork();
  // A failed fork gives -1, runs no check and falls through to the pid > 0 test, which returns
  // false. In the child, _exit keeps it from going on with the parent's test.
  if (pid == 0) _exit(check() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST_F(Registry, NamesFoldedByAnEarlierRuleAreFoldedAgainOnOpen) {
  // Armenian was not folded before: a store of that time holds names as their own folds, and
  // two keys that the rule now makes one name ("ա" and "Ա").
  HKEY k = nullptr;
  // The capital letter and a placeholder named Other are made through the API; the SQL below then
  // renames the placeholder to the small letter, which the API would have treated as the same key.
  for (const char16_t* name : {u"\u0531", u"Other"}) {
    ASSERT_EQ(RegCreateKeyExW(mKey, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  ASSERT_EQ(SetDword(mKey, u"\u0562", 7), ERROR_SUCCESS);
  // Gives the three names themselves as their folds and empties meta, so the store no longer
  // matches the present folding.
  EditStore(mRoot.path(),
            "UPDATE keys SET name = 'ա', fold = 'ա' WHERE name = 'Other';"
            "UPDATE keys SET fold = name WHERE name = 'Ա';"
            "UPDATE vals SET fold = name WHERE name = 'բ';"
            "DELETE FROM meta;");
  EXPECT_TRUE(InFreshProcess([] {
    HKEY parent = nullptr, child = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &parent) != ERROR_SUCCESS) return false;
    DWORD value = 0, size = sizeof(value), subkeys = 0;
    // Both look-ups use the opposite case of a stored name: the small letter for the key made as a
    // capital, the capital for the value made as a small letter. The value needs a fold made by
    // the present rule to be found.
    const bool found = RegOpenKeyExW(parent, u"\u0561", 0, KEY_READ, &child) == ERROR_SUCCESS &&
                       RegQueryValueExW(parent, u"\u0532", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
                           ERROR_SUCCESS &&
                       value == 7;
    // Both keys are still there to enumerate and export; look-ups reach the first.
    const bool listed = RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                        subkeys == 2;
    return found && listed;
  }));
}
