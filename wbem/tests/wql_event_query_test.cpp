// Event query analysis: event class, kind, target class and WITHIN; refusals; and the bound
// condition evaluated against modification events whose TargetInstance and PreviousInstance
// are embedded objects.
#include <gtest/gtest.h>

#include "support/wql_fixture.h"
#include "testing/case_name.h"
#include "wbem/wql/evaluator.h"
#include "wbem/wql/event_query.h"
#include "wbem/wql/status.h"

namespace wbem::wql {
namespace {

using testing::FakeNamespace;

// A query and what its analysis must yield. `target` is empty for extrinsic events, and `within`
// is in seconds and has no value when the query has no WITHIN.
struct AnalysisCase {
  const char16_t* query;
  EventQuery::Kind kind;
  const char16_t* event_class;
  const char16_t* target;
  std::optional<double> within;
};

class Analyses : public ::testing::TestWithParam<AnalysisCase> {};

// Class names must come back as the namespace declares them, not as the query spells them:
// 'qx_disk' gives QX_Disk. The text, in contrast, must be the query unchanged.
TEST_P(Analyses, EventClassTargetAndWithin) {
  FakeNamespace ns;
  auto analysed = analyze_event_query(GetParam().query, ns);
  // ASSERT stops the test here, because the result is dereferenced next and holds no query on
  // failure.
  ASSERT_TRUE(analysed.ok()) << analysed.error().describe();
  const EventQuery& q = *analysed;
  EXPECT_EQ(q.kind, GetParam().kind);
  EXPECT_EQ(q.event_class, GetParam().event_class);
  EXPECT_EQ(q.target_class, GetParam().target);
  EXPECT_EQ(q.within, GetParam().within);
  EXPECT_EQ(q.text, GetParam().query);
}

// The instance event queries carry both WITHIN and an ISA test that names the target class; extra
// conditions may follow with AND. Extrinsic queries need neither, with or without a WHERE. Test
// names are made from the query text, and googletest requires them to be unique within the suite,
// so two cases must not share a query.
INSTANTIATE_TEST_SUITE_P(
    Wql, Analyses,
    ::testing::Values(
        AnalysisCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA 'qx_disk'",
                     EventQuery::Kind::Modification, u"__InstanceModificationEvent", u"QX_Disk", 10.0},
        AnalysisCase{u"select * from __instancecreationevent within 0.25 where TargetInstance isa 'QX_FastDisk' "
                     u"and TargetInstance.Rpm > 5000",
                     EventQuery::Kind::Creation, u"__InstanceCreationEvent", u"QX_FastDisk", 0.25},
        AnalysisCase{u"SELECT * FROM __InstanceDeletionEvent WITHIN 1 WHERE TargetInstance ISA 'QX_Pair'",
                     EventQuery::Kind::Deletion, u"__InstanceDeletionEvent", u"QX_Pair", 1.0},
        AnalysisCase{u"SELECT * FROM __InstanceOperationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' AND "
                     u"__CLASS <> '__InstanceDeletionEvent'",
                     EventQuery::Kind::AnyOperation, u"__InstanceOperationEvent", u"QX_Disk", 5.0},
        AnalysisCase{u"SELECT * FROM QX_Alert", EventQuery::Kind::Extrinsic, u"QX_Alert", u"", std::nullopt},
        AnalysisCase{u"SELECT * FROM qx_alert WHERE Severity >= 3", EventQuery::Kind::Extrinsic, u"QX_Alert", u"",
                     std::nullopt},
        AnalysisCase{u"SELECT * FROM __ExtrinsicEvent", EventQuery::Kind::Extrinsic, u"__ExtrinsicEvent", u"",
                     std::nullopt}),
    [](const auto& info) { return qxtesting::CaseName(info.param.query); });

// `position` is a zero-based offset into the query in char16_t units. `message` is a part of the
// expected text, not the whole.
struct RefusalCase {
  const char16_t* query;
  HRESULT code;
  size_t position;
  const char* message;
};

class RefusesEvent : public ::testing::TestWithParam<RefusalCase> {};

// Checks the code both on the result and inside the error, since callers can read it from either.
TEST_P(RefusesEvent, WithCodeAndPosition) {
  FakeNamespace ns;
  auto analysed = analyze_event_query(GetParam().query, ns);
  ASSERT_FALSE(analysed.ok());
  const QueryError& error = analysed.error();
  EXPECT_EQ(analysed.code(), GetParam().code) << error.describe();
  EXPECT_EQ(error.code, GetParam().code);
  EXPECT_EQ(error.position, GetParam().position) << error.describe();
  EXPECT_NE(error.message.find(GetParam().message), std::string::npos) << error.describe();
}

// Where something is missing, the position is the end of the query: 50 for the one that stops
// after WITHIN 5. A bad ISA class is reported where the condition starts, at 57, not at the quoted
// name. A bad literal is reported at the literal itself: 'x' at 112. A class that exists but is no
// event class gets a different code from an unknown one. ISA tests joined by OR are refused, even
// though each names a known class.
INSTANTIATE_TEST_SUITE_P(
    Wql, RefusesEvent,
    ::testing::Values(
        RefusalCase{u"SELECT * FROM QX_Disk", WBEM_E_NOT_EVENT_CLASS, 14, "not an event class"},
        RefusalCase{u"SELECT * FROM NoEvent", WBEM_E_INVALID_CLASS, 14, "unknown class"},
        RefusalCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5", WBEM_E_INVALID_QUERY, 50, "needs WHERE TargetInstance ISA"},
        RefusalCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' OR "
                    u"TargetInstance ISA 'QX_Pair'",
                    WBEM_E_INVALID_QUERY, 57, "needs WHERE TargetInstance ISA"},
        RefusalCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'Nope'",
                    WBEM_E_INVALID_CLASS, 57, "unknown class Nope"},
        RefusalCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' AND "
                    u"TargetInstance.Nope = 1",
                    WBEM_E_INVALID_QUERY, 90, "QX_Disk has no property Nope"},
        RefusalCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' AND "
                    u"TargetInstance.Free = 'x'",
                    WBEM_E_INVALID_QUERY, 112, "not a valid unsigned integer"},
        RefusalCase{u"SELECT Nope FROM QX_Alert", WBEM_E_INVALID_QUERY, 7, "no property Nope"},
        RefusalCase{u"SELECT * FROM __InstanceModificationEvent WITHIN", WBEM_E_INVALID_QUERY, 48, "seconds after WITHIN"}),
    [](const auto& info) { return qxtesting::CaseName(info.param.query); });

// Builds events by hand and runs the analysed filter on them, so no polling or service is
// involved. Events and queries share one namespace, and so the same class definitions.
class ModificationFilter : public ::testing::Test {
 protected:
  // PreviousInstance is left out altogether when `previous` is null, rather than being set to a
  // null value. That gives creation and deletion events their shape.
  std::shared_ptr<ValueSource> event(const char16_t* eventClass, std::shared_ptr<testing::FakeObject> target,
                                     std::shared_ptr<testing::FakeObject> previous) {
    std::map<std::u16string, Value, ILess> values{{u"TargetInstance", Value::object(target)},
                                                  {u"TIME_CREATED", Value::unsigned_integer(1)}};
    if (previous) values[u"PreviousInstance"] = Value::object(previous);
    return ns.make_instance(eventClass, values);
  }
  std::shared_ptr<testing::FakeObject> disk(const char16_t* cls, const char16_t* name, uint64_t free) {
    return ns.make_instance(cls, {{u"Name", Value::string(name)}, {u"Free", Value::unsigned_integer(free)}});
  }
  // Evaluates just the bound filter; whether the event's class fits the FROM class is not checked.
  // A query without a filter matches everything. If analysis fails, the EXPECT records it, so a
  // caller that expects false cannot pass by accident.
  bool matches(const char16_t* query, const ValueSource& e) {
    auto q = analyze_event_query(query, ns);
    EXPECT_TRUE(q.ok()) << q.error().describe();
    // The order matters: q.ok() guards the dereferences after it, and the null check guards the
    // filter.
    return q.ok() && (!q->filter || evaluate(*q->filter, e));
  }
  FakeNamespace ns;
};

TEST_F(ModificationFilter, TargetClassPropertiesAndChanges) {
  // A QX_FastDisk whose Free fell from 50 to 40. The next event is a plain QX_Disk with the same
  // value before and after, so the two differ in class, name and change.
  auto changed = event(u"__InstanceModificationEvent", disk(u"QX_FastDisk", u"D:", 40), disk(u"QX_FastDisk", u"D:", 50));
  auto same = event(u"__InstanceModificationEvent", disk(u"QX_Disk", u"C:", 50), disk(u"QX_Disk", u"C:", 50));
  const char16_t* isaDisk = u"SELECT * FROM __InstanceModificationEvent WITHIN 1 WHERE TargetInstance ISA 'QX_Disk'";
  const char16_t* isaFast = u"SELECT * FROM __InstanceModificationEvent WITHIN 1 WHERE TargetInstance ISA 'QX_FastDisk'";
  // Compares two properties with each other instead of with a literal: 40 <> 50 holds for the
  // first event, 50 <> 50 does not for the second.
  const char16_t* freeChanged =
      u"SELECT * FROM __InstanceModificationEvent WITHIN 1 WHERE TargetInstance ISA 'QX_Disk' AND "
      u"TargetInstance.Free <> PreviousInstance.Free";
  // Two conversions are at work: 'd:' has to equal the stored D: without regard to case, and the
  // quoted '45' has to be accepted against the numeric Free. The first event passes with 40 < 45;
  // the second fails on the name and on 50 < 45.
  const char16_t* lowOnC =
      u"SELECT * FROM __InstanceModificationEvent WITHIN 1 WHERE TargetInstance ISA 'QX_Disk' AND "
      u"TargetInstance.Name = 'd:' AND TargetInstance.Free < '45'";
  EXPECT_TRUE(matches(isaDisk, *changed));
  EXPECT_TRUE(matches(isaDisk, *same));
  // ISA accepts derived classes, so the QX_FastDisk event matched isaDisk above as well. The
  // reverse does not hold: a plain QX_Disk is no QX_FastDisk.
  EXPECT_TRUE(matches(isaFast, *changed));
  EXPECT_FALSE(matches(isaFast, *same));
  EXPECT_TRUE(matches(freeChanged, *changed));
  EXPECT_FALSE(matches(freeChanged, *same));
  EXPECT_TRUE(matches(lowOnC, *changed));
  EXPECT_FALSE(matches(lowOnC, *same));
}

TEST_F(ModificationFilter, EventSystemPropertiesAndMissingPrevious) {
  auto created = event(u"__InstanceCreationEvent", disk(u"QX_Disk", u"C:", 1), nullptr);
  // __CLASS without a prefix is the class of the event itself, not of its TargetInstance.
  const char16_t* anyButDeletion =
      u"SELECT * FROM __InstanceOperationEvent WITHIN 1 WHERE TargetInstance ISA 'QX_Disk' AND "
      u"__CLASS <> '__InstanceDeletionEvent'";
  EXPECT_TRUE(matches(anyButDeletion, *created));
  // Same disk and again no PreviousInstance, so the event class alone turns the result to false.
  auto deleted = event(u"__InstanceDeletionEvent", disk(u"QX_Disk", u"C:", 1), nullptr);
  EXPECT_FALSE(matches(anyButDeletion, *deleted));
}

}  // namespace
}  // namespace wbem::wql
