// WQL end to end over the in-memory fixture: which rows a query returns, which plan the
// planner chose (key index or scan), and the errors of queries the schema refuses.
#include <gtest/gtest.h>

#include "support/wql_fixture.h"
#include "testing/case_name.h"
#include "wbem/wql/evaluator.h"
#include "wbem/wql/parser.h"
#include "wbem/wql/status.h"

namespace wbem::wql {
namespace {

using testing::FakeNamespace;

// One query that must succeed, with what it should produce. Rows are compared as a whole vector,
// so their order counts as much as their content.
struct RowsCase {
  const char16_t* query;
  // One text per row: the key value for an instance, with several keys joined by a comma as in
  // x,2, and the class name for a meta_class query.
  std::vector<std::u16string> rows;
  // When set, the whole text must match, so it pins the kind of access, the class, and the number
  // and order of key lookups. Cases about comparison rules leave it null, and a different choice
  // of plan doesn't fail them.
  const char* plan;  // nullptr: do not check
};

// Queries the schema accepts. Row E: has no Label and shows both sides of NULL: Label <> 'Data'
// returns it, because it isn't equal, but Label < 'zzz' OR Label >= 'zzz' leaves it out, as
// neither ordering holds.
class Returns : public ::testing::TestWithParam<RowsCase> {};

TEST_P(Returns, Rows) {
  // A fresh namespace per case keeps the scan and lookup counters of one query from reaching
  // another.
  FakeNamespace ns;
  auto r = testing::run(ns, GetParam().query);
  ASSERT_EQ(r.code, S_OK) << r.error.describe();
  EXPECT_EQ(r.rows, GetParam().rows);
  if (GetParam().plan) {
    EXPECT_EQ(r.plan, GetParam().plan);
  }
}

using R = std::vector<std::u16string>;

// The lookup plans come from reducing WHERE to complete keys. Name = 'C:' OR Name = 'E:' OR Name =
// 'c:' names three values but two keys, since case is ignored, so two lookups remain. A = 'x' AND
// (B = 1 OR B = 2) multiplies out to the keys x,1 and x,2, while A = 'x' alone leaves B open and
// has to scan. OR Free > 50 also forces a scan, as it can admit rows under any key. Two different
// values for one key contradict each other, and the plan is nothing.
INSTANTIATE_TEST_SUITE_P(
    Wql, Returns,
    ::testing::Values(
        RowsCase{u"SELECT * FROM QX_Disk", R{u"C:", u"D:", u"E:"}, "scan QX_Disk deep"},
        RowsCase{u"SELECT * FROM qx_fastdisk", R{u"D:", u"E:"}, "scan QX_FastDisk deep"},
        // Keys: '=' on every key uses the index, whichever side the literal is on.
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name = 'D:'", R{u"D:"}, "lookup QX_Disk (Name=\"D:\")"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE 'd:' = Name", R{u"D:"}, "lookup QX_Disk (Name=\"d:\")"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name = 'Z:'", R{}, "lookup QX_Disk (Name=\"Z:\")"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name = 'C:' AND Free > 50", R{}, "lookup QX_Disk (Name=\"C:\")"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name = 'C:' OR Name = 'E:' OR Name = 'c:'", R{u"C:", u"E:"},
                 "lookup QX_Disk (Name=\"C:\") (Name=\"E:\")"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name = 'C:' OR Free > 50", R{u"C:", u"D:", u"E:"}, "scan QX_Disk deep"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name <> 'C:'", R{u"D:", u"E:"}, "scan QX_Disk deep"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE NOT Name = 'C:'", R{u"D:", u"E:"}, "scan QX_Disk deep"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name = 'C:' AND Name = 'D:'", R{}, "nothing"},
        RowsCase{u"SELECT * FROM QX_Pair WHERE A = 'x' AND B = 2", R{u"x,2"}, "lookup QX_Pair (A=\"x\",B=2)"},
        RowsCase{u"SELECT * FROM QX_Pair WHERE A = 'x' AND (B = 1 OR B = 2)", R{u"x,1", u"x,2"},
                 "lookup QX_Pair (A=\"x\",B=1) (A=\"x\",B=2)"},
        RowsCase{u"SELECT * FROM QX_Pair WHERE A = 'x'", R{u"x,1", u"x,2"}, "scan QX_Pair deep"},
        // Key values typed by the key: text for a sint32 key.
        RowsCase{u"SELECT * FROM QX_Pair WHERE A = 'y' AND B = '-1'", R{u"y,-1"}, "lookup QX_Pair (A=\"y\",B=-1)"},
        // String equality ignores case; ordering too.
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label = 'SYSTEM'", R{u"C:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label > 'dz'", R{u"C:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label < 'T'", R{u"C:", u"D:"}, nullptr},
        // Numbers by value across the unsigned range; uint64 as text.
        RowsCase{u"SELECT * FROM QX_Disk WHERE Size > 1000", R{u"C:", u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Size >= '18446744073709551615'", R{u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Free = 0xFFFFFFFF", R{u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Free > -1 AND Free <= 30", R{u"C:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Ratio < 0.5", R{u"C:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Ratio >= 1", R{}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Ready = TRUE", R{u"C:", u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Ready <> 1", R{u"D:"}, nullptr},
        // NULL: equal only to NULL, ordered against nothing.
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label IS NULL", R{u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label IS NOT NULL", R{u"C:", u"D:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label = NULL", R{u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label <> 'Data'", R{u"C:", u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label < 'zzz' OR Label >= 'zzz'", R{u"C:", u"D:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Tags IS NULL", R{u"D:", u"E:"}, nullptr},
        // Subclasses, __CLASS and ISA.
        RowsCase{u"SELECT * FROM QX_Disk WHERE __CLASS = 'QX_FastDisk'", R{u"D:", u"E:"}, "scan QX_FastDisk shallow"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE __CLASS = 'qx_disk'", R{u"C:"}, "scan QX_Disk shallow"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE __CLASS = 'QX_Pair'", R{}, "nothing"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE __CLASS = 'QX_FastDisk' AND Name = 'D:'", R{u"D:"},
                 "lookup QX_FastDisk (Name=\"D:\")"},
        RowsCase{u"SELECT * FROM QX_Disk WHERE __THIS ISA 'QX_FastDisk' AND Free < 100", R{u"D:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_FastDisk WHERE Rpm > 10000", R{u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE NOT __THIS ISA 'QX_FastDisk'", R{u"C:"}, nullptr},
        // LIKE.
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name LIKE 'd%'", R{u"D:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name LIKE '[c-d]_'", R{u"C:", u"D:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Name LIKE '[^c]:'", R{u"D:", u"E:"}, nullptr},
        RowsCase{u"SELECT * FROM QX_Disk WHERE Label NOT LIKE '%a%'", R{u"C:", u"E:"}, nullptr},
        // Schema queries.
        RowsCase{u"SELECT * FROM meta_class WHERE __CLASS = 'qx_pair'", R{u"QX_Pair"}, "class QX_Pair"},
        RowsCase{u"SELECT * FROM meta_class WHERE __CLASS = 'Nope'", R{}, "nothing"},
        RowsCase{u"SELECT * FROM meta_class WHERE __THIS ISA 'QX_Disk'", R{u"QX_Disk", u"QX_FastDisk"}, "classes"},
        RowsCase{u"SELECT __CLASS FROM meta_class WHERE __THIS ISA '__InstanceOperationEvent' AND __CLASS <> "
                 u"'__InstanceOperationEvent' AND __SUPERCLASS = '__InstanceOperationEvent'",
                 R{u"__InstanceCreationEvent", u"__InstanceDeletionEvent", u"__InstanceModificationEvent"}, "classes"},
        RowsCase{u"SELECT Name, Free FROM QX_Disk WHERE Free < 50", R{u"C:"}, nullptr}),
    [](const auto& info) { return qxtesting::NumberedCaseName(info.index, info.param.query); });

// One query that must be refused, and where the blame has to fall. The code is
// WBEM_E_INVALID_CLASS when a class name is unknown and WBEM_E_INVALID_QUERY for the other
// mistakes listed below.
struct RefusalCase {
  const char16_t* query;
  HRESULT code;
  // Zero-based offset into the query. SELECT and its space take offsets 0 to 6, so Nope in the
  // select list is at 7. A literal of the wrong type is reported at its own place, 35 for 'lots',
  // not at its property in 28; a query cut off after WHERE reports its length, 27.
  size_t position;
  // A text literal comes back in double quotes though the query wrote single ones. Empty when the
  // query ended too soon.
  const char16_t* token;
  // Searched for inside the full message, so the wording around it can change without touching the
  // case.
  const char* message;
};

class Refuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refuses, WithTheSchema) {
  FakeNamespace ns;
  auto r = testing::run(ns, GetParam().query);
  EXPECT_EQ(r.code, GetParam().code) << r.error.describe();
  EXPECT_EQ(r.error.position, GetParam().position) << r.error.describe();
  EXPECT_EQ(r.error.token, std::u16string(GetParam().token)) << r.error.describe();
  EXPECT_NE(r.error.message.find(GetParam().message), std::string::npos) << r.error.describe();
  EXPECT_TRUE(r.rows.empty());
}

// Names are resolved in the FROM class alone: Rpm is refused for QX_Disk although its subclass
// QX_FastDisk has it and a deep scan would return such rows. Literals are checked against the
// property's type, so Ready = 2 fails where Ready <> 1 passes above.
INSTANTIATE_TEST_SUITE_P(
    Wql, Refuses,
    ::testing::Values(
        RefusalCase{u"SELECT * FROM NoSuchClass", WBEM_E_INVALID_CLASS, 14, u"NoSuchClass", "unknown class NoSuchClass"},
        RefusalCase{u"SELECT Nope FROM QX_Disk", WBEM_E_INVALID_QUERY, 7, u"Nope", "QX_Disk has no property Nope"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE Rpm = 1", WBEM_E_INVALID_QUERY, 28, u"Rpm", "no property Rpm"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE Free = 'lots'", WBEM_E_INVALID_QUERY, 35, u"\"lots\"",
                    "not a valid unsigned integer value"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE Name = 5", WBEM_E_INVALID_QUERY, 35, u"5", "not a valid string value"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE Ready = 2", WBEM_E_INVALID_QUERY, 36, u"2", "not a valid boolean"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE Free LIKE '1%'", WBEM_E_INVALID_QUERY, 28, u"Free", "LIKE needs a text"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE Tags = 'os'", WBEM_E_INVALID_QUERY, 28, u"Tags", "only be tested for NULL"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE __THIS = 'x'", WBEM_E_INVALID_QUERY, 28, u"__THIS", "only be used with ISA"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE __THIS ISA 'Nope'", WBEM_E_INVALID_CLASS, 28, u"Nope", "unknown class"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE Name ISA 'QX_Disk'", WBEM_E_INVALID_QUERY, 28, u"Name", "ISA needs"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE Name.X = 1", WBEM_E_INVALID_QUERY, 28, u"Name.X", "not an embedded object"},
        RefusalCase{u"SELECT * FROM QX_Disk WITHIN 5", WBEM_E_INVALID_QUERY, 14, u"QX_Disk", "WITHIN belongs to event"},
        RefusalCase{u"SELECT Name FROM meta_class", WBEM_E_INVALID_QUERY, 7, u"Name", "only system properties"},
        RefusalCase{u"SELECT * FROM meta_class WHERE Name = 'x'", WBEM_E_INVALID_QUERY, 31, u"Name", "no property"},
        RefusalCase{u"SELECT * FROM QX_Disk WHERE", WBEM_E_INVALID_QUERY, 27, u"", "expected a condition"}),
    [](const auto& info) { return qxtesting::NumberedCaseName(info.index, info.param.query); });

// The order in which the keys are written must not matter. AND binds tighter than OR, so the
// condition is two complete keys, y,1 and x,1, hence two lookups and no scan. No row y,1 comes
// back, and a key without a row is no error.
TEST(WqlQuery, KeyedQueriesDoNotScan) {
  FakeNamespace ns;
  auto r = testing::run(ns, u"SELECT * FROM QX_Pair WHERE B = 1 AND A = 'y' OR A = 'x' AND B = 1");
  ASSERT_EQ(r.code, S_OK);
  EXPECT_EQ(r.rows, (R{u"x,1"}));
  EXPECT_EQ(ns.scans, 0);
  EXPECT_EQ(ns.lookups, 2);
}

// The names from n0 up to the one numbered kMaxKeyLookups are already one key more than that
// constant, and D: adds another. The planner then gives up on lookups and plans a scan; the single
// row D: shows that the condition is still applied to what the scan finds.
TEST(WqlQuery, ManyKeysFallBackToOneScan) {
  FakeNamespace ns;
  std::u16string q = u"SELECT * FROM QX_Disk WHERE Name = 'n0'";
  for (size_t i = 1; i <= kMaxKeyLookups; ++i) q += u" OR Name = 'n" + from_utf8(std::to_string(i)) + u"'";
  q += u" OR Name = 'D:'";
  auto r = testing::run(ns, q);
  ASSERT_EQ(r.code, S_OK);
  EXPECT_EQ(r.plan, "scan QX_Disk deep");
  EXPECT_EQ(r.rows, (R{u"D:"}));
}

TEST(WqlQuery, CallerCanStopEarly) {
  FakeNamespace ns;
  auto parsed = parse(u"SELECT * FROM QX_Disk");
  auto plan = plan_query(*parsed, ns);
  ASSERT_TRUE(plan.ok());
  int seen = 0;
  // The callback says whether to go on. It returns 1 < 2, true, for the first row and 2 < 2,
  // false, for the second, so the third disk is not delivered. Stopping this way is a success, not
  // an error.
  EXPECT_EQ(execute(*plan, ns, [&](const ValueSource&) { return ++seen < 2; }), S_OK);
  EXPECT_EQ(seen, 2);
}

struct LikeCase {
  const char16_t* text;
  const char16_t* pattern;
  bool match;
};
class Like : public ::testing::TestWithParam<LikeCase> {};
TEST_P(Like, Matches) { EXPECT_EQ(like(GetParam().text, GetParam().pattern), GetParam().match); }
// The pattern has to cover the whole text: a_ takes two characters and fails on abc. In %b%b the
// single b of ab cannot serve twice, so the match fails, while %x%x% finds two in aXbXc with case
// ignored. A [ with no closing ] stands for itself, and a ] straight after the [ is a member of
// the set.
INSTANTIATE_TEST_SUITE_P(Wql, Like,
                         ::testing::Values(LikeCase{u"", u"", true}, LikeCase{u"", u"%", true}, LikeCase{u"a", u"", false},
                                           LikeCase{u"abc", u"a%c", true}, LikeCase{u"abc", u"%%b%%", true},
                                           LikeCase{u"abc", u"a_", false}, LikeCase{u"abc", u"A_C", true},
                                           LikeCase{u"aXbXc", u"%x%x%", true}, LikeCase{u"ab", u"%b%b", false},
                                           LikeCase{u"b", u"[a-c]", true}, LikeCase{u"d", u"[a-c]", false},
                                           LikeCase{u"d", u"[^a-c]", true}, LikeCase{u"[", u"[", true},
                                           LikeCase{u"]", u"[]]", true}, LikeCase{u"Ä", u"ä", true},
                                           LikeCase{u"C:\\dir", u"c:\\%", true}),
    [](const auto& info) { return qxtesting::NumberedCaseName(info.index, info.param.text, info.param.pattern); });

}  // namespace
}  // namespace wbem::wql
