// The event hub: which subscriptions an event matches (a table over event classes, conditions
// and namespaces), fan-out to several consumers in order, and unsubscription.
#include <gtest/gtest.h>

#include <future>

#include "testing/case_name.h"
#include "wbem/events/hub.h"
#include "wbem/object/names.h"
#include "wbem/tests/support/events_fixture.h"

namespace wbem::events {
namespace {

using testing::EventClasses;

// One row of the table: a query, the name of the event to try it on, and whether they should
// match.
struct MatchCase {
  const char16_t* query;
  const char* event;  // a name from events() below
  bool matches;
};

class HubMatch : public ::testing::TestWithParam<MatchCase> {
 protected:
  // Builds the named event anew for each case. In the disk names the numbers are the free space
  // before and after, so "c-80-to-5" is C: falling from 80 to 5. An unknown name records a
  // failure, so a mistyped row cannot go unnoticed.
  ObjectPtr event(const std::string& name) const {
    if (name == "alert2") return classes.alert(2, u"Disk C: full");
    if (name == "alert5") return classes.alert(5, u"Disk C: full");
    if (name == "diskalert") return classes.alert(4, u"other", u"QX_DiskAlert");
    if (name == "c-80-to-5") return classes.modification(classes.disk(u"C:", 80), classes.disk(u"C:", 5));
    // Free space stays at 80 and only the label changes, which separates "was modified" from "this
    // property differs".
    if (name == "c-80-to-80") return classes.modification(classes.disk(u"C:", 80), classes.disk(u"C:", 80, u"new"));
    if (name == "d-50-to-40") return classes.modification(classes.disk(u"D:", 50), classes.disk(u"D:", 40));
    if (name == "created") {
      // A creation has no earlier state, hence the null previous instance.
      auto e = MakeInstanceEvent(classes.lookup()(EventClassName(InstanceChange::Creation)), InstanceChange::Creation,
                                 classes.disk(u"E:", 1), nullptr, 1);
      return e.value();
    }
    ADD_FAILURE() << name;
    return nullptr;
  }
  EventClasses classes;
};

TEST_P(HubMatch, Matches) {
  const MatchCase& c = GetParam();
  // The empty last field marks a subscription that is not polled.
  SubscriptionInfo sub{1, u"root\\QXTest", classes.query(c.query), {}};
  // The namespace is spelled in another case than in the subscription, so each row also relies on
  // namespaces being compared without case.
  EXPECT_EQ(Matches(sub, u"ROOT\\qxtest", event(c.event)), c.matches) << ToUtf8(c.query) << " / " << c.event;
}

constexpr const char16_t* kModDisk = u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk'";

// Rows mostly come in pairs that differ in one respect. Severity >= 3 refuses alert2 and takes
// alert5. The TargetInstance <> PreviousInstance query refuses 80 to 80 and takes 50 to 40.
// "created" matches the operation and creation classes but not modification. The last row needs
// both parts: the previous 80 is at least 50, and the label "new" is not null. Test names come
// from query and event, and gtest wants them unique, so a pair may appear only once.
INSTANTIATE_TEST_SUITE_P(
    Table, HubMatch,
    ::testing::Values(
        MatchCase{u"SELECT * FROM QX_Alert", "alert2", true},
        MatchCase{u"SELECT * FROM QX_Alert", "diskalert", true},  // subclass
        MatchCase{u"SELECT * FROM QX_DiskAlert", "alert2", false},
        MatchCase{u"SELECT * FROM QX_Alert", "c-80-to-5", false},
        MatchCase{u"SELECT * FROM QX_Alert WHERE Severity >= 3", "alert2", false},
        MatchCase{u"SELECT * FROM QX_Alert WHERE Severity >= 3", "alert5", true},
        MatchCase{u"SELECT * FROM QX_Alert WHERE Text = 'disk c: FULL'", "alert2", true},  // no case
        MatchCase{u"SELECT * FROM __ExtrinsicEvent", "alert5", true},
        MatchCase{kModDisk, "c-80-to-5", true},
        MatchCase{kModDisk, "alert2", false},
        MatchCase{kModDisk, "created", false},
        MatchCase{u"SELECT * FROM __InstanceOperationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk'", "created", true},
        MatchCase{u"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk'", "created", true},
        MatchCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' "
                  u"AND TargetInstance.Name = 'd:'",
                  "d-50-to-40", true},
        MatchCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' "
                  u"AND TargetInstance.Name = 'd:'",
                  "c-80-to-5", false},
        MatchCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' "
                  u"AND TargetInstance.PercentFreeSpace < 10",
                  "c-80-to-5", true},
        MatchCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' "
                  u"AND TargetInstance.PercentFreeSpace <> PreviousInstance.PercentFreeSpace",
                  "c-80-to-80", false},
        MatchCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' "
                  u"AND TargetInstance.PercentFreeSpace <> PreviousInstance.PercentFreeSpace",
                  "d-50-to-40", true},
        MatchCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' "
                  u"AND PreviousInstance.PercentFreeSpace >= 50 AND NOT TargetInstance.Label IS NULL",
                  "c-80-to-80", true}),
    [](const auto& info) { return qxtesting::CaseName(info.param.query, info.param.event); });

TEST(HubMatch, OtherNamespaceDoesNotMatch) {
  EventClasses classes;
  SubscriptionInfo sub{1, u"root\\QXTest", classes.query(u"SELECT * FROM QX_Alert"), {}};
  // Query and event class would match in the subscription's own namespace, so only the namespace
  // can make this false.
  EXPECT_FALSE(Matches(sub, u"root\\CIMv2", classes.alert(1, u"x")));
}

// A polled subscription takes only its own poller's events; the others take none of them.
TEST(HubMatch, PolledEventsReachOnlyTheSubscriptionsPolledForThatClass) {
  EventClasses classes;
  auto q = classes.query(u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk'");
  ObjectPtr event = classes.modification(classes.disk(u"C:", 80), classes.disk(u"C:", 70));
  // Same query and namespace as the next one; only the last field, the class it is polled for,
  // differs.
  SubscriptionInfo polled{1, u"root\\QXTest", q, u"QX_Disk"};
  SubscriptionInfo reported{2, u"root\\QXTest", q, {}};
  // An event is taken when its source and the subscription's polled class are both empty or are
  // equal without regard to case. "qx_disk" therefore reaches the QX_Disk subscription, while an
  // empty source does not.
  struct Case {
    const SubscriptionInfo* sub;
    const char16_t* source;  // the poller's class; empty: not polled
    bool matches;
  } cases[] = {
      {&polled, u"QX_Disk", true},    {&polled, u"qx_disk", true}, {&polled, u"QX_Other", false},
      {&polled, u"", false},          {&reported, u"", true},      {&reported, u"QX_Disk", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Matches(*c.sub, u"root\\QXTest", event, c.source), c.matches)
        << c.sub->id << " / " << ToUtf8(c.source);
}

// Gathers events on the delivery thread for the test to read. The consumer it hands out captures
// this, so the object must stay alive and in place while its subscription can still deliver.
struct Collected {
  std::mutex mutex;
  std::vector<ObjectPtr> events;
  EventConsumer consumer() {
    return [this](std::vector<ObjectPtr>& batch) {
      std::lock_guard lock(mutex);
      events.insert(events.end(), batch.begin(), batch.end());
    };
  }
  std::vector<uint64_t> severities() {
    std::lock_guard lock(mutex);
    std::vector<uint64_t> out;
    // Dereferences without a check, so it suits only events that have an unsigned Severity.
    for (const auto& e : events) out.push_back(*e->find_value(u"Severity")->as_unsigned());
    return out;
  }
};

TEST(EventHub, FansOutToEveryMatchingSubscriptionInOrder) {
  EventClasses classes;
  EventHub hub;
  Collected all, severe, other;
  hub.subscribe(u"root\\QXTest", classes.query(u"SELECT * FROM QX_Alert"), "all", all.consumer());
  hub.subscribe(u"root\\QXTest", classes.query(u"SELECT * FROM QX_Alert WHERE Severity > 4"), "severe",
                severe.consumer());
  hub.subscribe(u"root\\Other", classes.query(u"SELECT * FROM QX_Alert"), "other", other.consumer());
  std::vector<uint64_t> expectAll, expectSevere;
  // Severities run 0 to 7 over and over, 25 times in 200 events. Those with 5, 6 or 7 go to "all"
  // and "severe", so publish returns 2; the rest go to "all" alone. "other" listens in another
  // namespace and is never counted.
  for (uint16_t i = 0; i < 200; ++i) {
    uint16_t sev = i % 8;
    size_t taken = hub.publish(u"root\\qxtest", classes.alert(sev, u"x"));
    EXPECT_EQ(taken, sev > 4 ? 2u : 1u);
    expectAll.push_back(sev);
    if (sev > 4) expectSevere.push_back(sev);
  }
  hub.flush();
  EXPECT_EQ(all.severities(), expectAll);
  EXPECT_EQ(severe.severities(), expectSevere);
  EXPECT_TRUE(other.severities().empty());
  // No subscription names QX_DiskAlert, but it is wanted through its base class QX_Alert.
  EXPECT_TRUE(hub.wanted(u"root\\QXTest", *classes.get(u"QX_DiskAlert")));
  EXPECT_FALSE(hub.wanted(u"root\\QXTest", *classes.get(u"__InstanceModificationEvent")));
}

TEST(EventHub, NoDeliveryAfterUnsubscribe) {
  EventClasses classes;
  EventHub hub;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> entered;
  std::atomic<int> calls{0};
  uint64_t id = hub.subscribe(u"root\\QXTest", classes.query(u"SELECT * FROM QX_Alert"), "gated",
                              [&](std::vector<ObjectPtr>&) {
                                // Only the first batch stops at the gate. Later ones must pass,
                                // and a second set_value would throw.
                                if (calls++ == 0) {
                                  entered.set_value();
                                  gate.wait();
                                }
                              });
  ASSERT_EQ(hub.publish(u"root\\QXTest", classes.alert(1, u"a")), 1u);
  entered.get_future().wait();
  ASSERT_EQ(hub.publish(u"root\\QXTest", classes.alert(2, u"b")), 1u);
  // Runs on its own thread so that this one can still open the gate if unsubscribe waits for the
  // batch being delivered.
  auto done = std::async(std::launch::async, [&] { return hub.unsubscribe(id); });
  open.set_value();
  EXPECT_TRUE(done.get());
  const int seen = calls.load();  // 1, or 2 if "b" was taken before the close
  EXPECT_LE(seen, 2);
  EXPECT_EQ(hub.publish(u"root\\QXTest", classes.alert(3, u"c")), 0u);
  hub.flush();
  // The flush gives any late delivery its chance, so an unchanged count shows that "b" or "c" did
  // not slip through after unsubscribe returned.
  EXPECT_EQ(calls.load(), seen);
  EXPECT_FALSE(hub.unsubscribe(id));
  EXPECT_TRUE(hub.subscriptions().empty());
}

TEST(EventHub, AConsumerMayUnsubscribeItselfAndPublishFromItsBatch) {
  EventClasses classes;
  EventHub hub;
  Collected echoes;
  hub.subscribe(u"root\\QXTest", classes.query(u"SELECT * FROM QX_DiskAlert"), "echoes", echoes.consumer());
  std::promise<void> done;
  uint64_t id = 0;
  std::mutex m;
  // Guards id, which this thread assigns from subscribe's result and the consumer reads on its
  // delivery thread.
  std::unique_lock lock(m);
  id = hub.subscribe(u"root\\QXTest", classes.query(u"SELECT * FROM QX_Alert WHERE Severity = 1"), "self",
                     [&](std::vector<ObjectPtr>&) {
                       // The echo is a QX_Alert by inheritance, but its severity of 7 fails this
                       // subscription's Severity = 1, so it reaches only "echoes" and starts no
                       // loop.
                       hub.publish(u"root\\QXTest", classes.alert(7, u"echo", u"QX_DiskAlert"));
                       uint64_t mine;
                       {
                         std::lock_guard l(m);
                         mine = id;
                       }
                       // Called from the subscription's own delivery thread, so it has to return
                       // without waiting for the batch it is part of.
                       EXPECT_TRUE(hub.unsubscribe(mine));
                       done.set_value();
                     });
  lock.unlock();
  hub.publish(u"root\\QXTest", classes.alert(1, u"go"));
  // The echo is published before done is set, so the flush that follows is sure to cover it.
  done.get_future().wait();
  hub.flush();
  EXPECT_EQ(echoes.severities(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(hub.subscriptions().size(), 1u);
}

}  // namespace
}  // namespace wbem::events
