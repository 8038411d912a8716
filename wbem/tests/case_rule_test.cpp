// One equality, three ways through the service: a key look-up (WHERE on the key alone), a scan
// (the same condition OR'ed with one no row meets) and GetObject by path. Over names in many
// scripts they must find the same rows; and a repository folded under an earlier rule is
// folded again when it opens.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_fixture.h"
#include "wbem/object/names.h"
#include "wbem/repository/repository.h"

namespace wbem::testing {
namespace {

constexpr LONG kSemiSync = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;

struct KeyCase {
  const char* label;
  std::u16string stored, asked;
  bool found;
};

const std::vector<KeyCase> kKeyCases = {
    {"Ascii", u"Data", u"DATA", true},
    {"Latin1", u"\u00e9t\u00e9", u"\u00c9T\u00c9", true},
    {"YWithDiaeresis", u"\u00ff", u"\u0178", true},
    {"MicroSign", u"\u00b5s", u"\u039cS", true},
    {"DotlessI", u"\u0131d", u"ID", true},
    {"LatinExtendedA", u"\u0151\u0142", u"\u0150\u0141", true},
    {"LatinExtendedB", u"\u01c6", u"\u01c4", true},
    {"GreekFinalSigma", u"\u03bf\u03c2", u"\u039f\u03a3", true},
    {"Cyrillic", u"\u0434\u0438\u0441\u043a", u"\u0414\u0418\u0421\u041a", true},
    {"Armenian", u"\u0561\u0562", u"\u0531\u0532", true},
    {"Georgian", u"\u10d0\u10d1", u"\u1c90\u1c91", true},
    {"Cherokee", u"\uab70", u"\u13a0", true},
    {"KelvinSignIsNotK", u"\u212a", u"k", false},
    {"SharpSIsNotSs", u"\u00df", u"SS", false},
};

class KeyLookUpAndScan : public ServiceTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  void PutDisk(const std::u16string& name) {
    com_ptr<IWbemClassObject> cls = GetObject(u"QX_Disk");
    ASSERT_TRUE(cls);
    com_ptr<IWbemClassObject> inst;
    ASSERT_EQ(cls->SpawnInstance(0, inst.put()), S_OK);
    unique_variant v;
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    ASSERT_EQ(inst->Put(u"Name", 0, v.get(), 0), S_OK);
    ASSERT_EQ(qxq->PutInstance(inst.get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), S_OK);
  }
  std::vector<std::u16string> Names(const std::u16string& query) {
    com_ptr<IEnumWbemClassObject> e;
    EXPECT_EQ(qxq->ExecQuery(Bstr(u"WQL"), Bstr(query), kSemiSync, nullptr, e.put()), S_OK) << ToUtf8(query);
    std::vector<std::u16string> names;
    if (!e) return names;
    for (auto& o : Drain(e.get())) names.push_back(StringOf(o.get(), u"Name"));
    return names;
  }
};

TEST_P(KeyLookUpAndScan, FindTheSameRows) {
  const KeyCase& c = GetParam();
  PutDisk(c.stored);
  const std::u16string equality = u"Name = '" + c.asked + u"'";
  const std::vector<std::u16string> byKey = Names(u"SELECT Name FROM QX_Disk WHERE " + equality);
  const std::vector<std::u16string> byScan = Names(u"SELECT Name FROM QX_Disk WHERE " + equality + u" OR Free = 99999");
  EXPECT_EQ(byKey, byScan);
  EXPECT_EQ(byKey, c.found ? std::vector<std::u16string>{c.stored} : std::vector<std::u16string>{});
  HRESULT hr = S_OK;
  com_ptr<IWbemClassObject> got = GetObject(u"QX_Disk.Name=\"" + c.asked + u"\"", &hr);
  EXPECT_EQ(static_cast<bool>(got), c.found) << std::hex << hr;
}

INSTANTIATE_TEST_SUITE_P(Scripts, KeyLookUpAndScan, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.label); });

// Runs `sql` on a closed repository, as an earlier build would have left it.
void EditRepository(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(RepositoryFold, AStoreFoldedByTheEarlierRuleIsFoldedAgainOnOpen) {
  qxtesting::ScopedMachineRoot root;
  const std::string dir = root.path() + "/wbem";
  {
    auto repo = Repository::Open(dir);
    ASSERT_TRUE(repo) << repo.error().message;
    ASSERT_TRUE((*repo)->create_namespace(u"root\\\u0414\u0438\u0441\u043a").ok());
  }
  // The earlier rule lower-cased ASCII and Latin-1 only: "root\диск" was stored as "root\диск"
  // for its own spelling only. Rebuild those folds from the names as it did.
  EditRepository(dir + "/repository.sqlite",
                 "UPDATE namespaces SET folded = lower(name), parent = lower(parent);"
                 "UPDATE classes SET ns = lower(ns), folded = lower(folded), superclass = lower(superclass);"
                 "UPDATE instances SET ns = lower(ns), keyroot = lower(keyroot), keystr = lower(keystr),"
                 " class = lower(class);"
                 "DELETE FROM meta WHERE key = 'fold';");
  auto repo = Repository::Open(dir);
  ASSERT_TRUE(repo) << repo.error().message;
  EXPECT_TRUE((*repo)->namespace_exists(u"ROOT\\\u0434\u0438\u0441\u043a"));
  EXPECT_TRUE((*repo)->get_class(u"root", u"__NAMESPACE"));
  auto entry = (*repo)->get_instance(u"root", ObjectPath::parse(u"__NAMESPACE.Name=\"\u0434\u0418\u0441\u041a\"").value());
  EXPECT_TRUE(entry) << entry.error().message;
  EXPECT_EQ((*repo)->child_namespaces(u"root"), (std::vector<std::u16string>{u"root\\\u0414\u0438\u0441\u043a"}));
}

}  // namespace
}  // namespace wbem::testing
