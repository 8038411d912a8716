// Polling: the changes between two enumerations (a table of snapshot sequences), events built
// from them and published to matching subscriptions, shared pollers, removal, and the timer.
#include <gtest/gtest.h>

#include <future>

#include "testing/case_name.h"
#include "wbem/events/poller.h"
#include "wbem/object/names.h"
#include "wbem/tests/support/events_fixture.h"

namespace wbem::events {
namespace {

using testing::EventClasses;
using namespace std::chrono_literals;

// Feeds scripted disk lists to ClassPoller and PollScheduler in place of a real provider. The
// table rows call a ClassPoller directly and look at the changes of the last poll. The scheduler
// tests go further: a source callback enumerates, the scheduler compares with the previous
// snapshot, and the resulting events pass through an EventHub to consumers that record them. The
// first successful poll only sets the baseline, so a test polls once before it changes a disk. The
// last test leaves the later polling to the scheduler's own thread.
struct Disk {
  const char16_t* name;
  uint32_t free;
};
using Snapshot = std::vector<Disk>;  // empty name: the enumeration fails

struct PollCase {
  const char* what;
  std::vector<Snapshot> polls;
  std::vector<std::string> changes;  // of the last poll: "mod C: 80->70", "new E:", "del D:", "error"
};

std::string describe(const ClassPoller::Change& c) {
  auto name = [](const ObjectPtr& o) { return ToUtf8(*o->find_value(u"Name")->as_string()); };
  auto free = [](const ObjectPtr& o) { return std::to_string(*o->find_value(u"PercentFreeSpace")->as_unsigned()); };
  switch (c.kind) {
    case InstanceChange::Creation: return "new " + name(c.target);
    case InstanceChange::Deletion: return "del " + name(c.target);
    case InstanceChange::Modification: return "mod " + name(c.target) + " " + free(c.previous) + "->" + free(c.target);
  }
  return "?";
}

class PollerTable : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollerTable, ReportsTheChangesOfTheLastPoll) {
  EventClasses classes;
  const PollCase& c = GetParam();
  size_t round = 0;
  ClassPoller poller([&]() -> Result<std::vector<ObjectPtr>> {
    // Each call uses up the next snapshot, so this relies on poll() enumerating exactly once; an
    // extra call would shift the snapshots and run past the end of the row.
    const Snapshot& s = c.polls[round++];
    std::vector<ObjectPtr> out;
    for (const Disk& d : s) {
      if (!*d.name) return MakeError(WBEM_E_FAILED, "provider gone");
      out.push_back(classes.disk(d.name, d.free));
    }
    return out;
  });
  std::vector<std::string> got;
  for (size_t i = 0; i < c.polls.size(); ++i) {
    auto changes = poller.poll();
    // Cleared every round, before the error check, so that got ends up with the last poll only:
    // neither an earlier error nor earlier changes remain.
    got.clear();
    if (!changes.ok()) {
      got.push_back("error");
      continue;
    }
    for (const auto& ch : *changes) got.push_back(describe(ch));
  }
  EXPECT_EQ(got, c.changes) << c.what;
}

// From C: 80, D: 50 to E: 10, C: 70 the list follows the new enumeration, so E: comes before C:,
// and D:, which only the old snapshot has, comes last. Going from C: to c: at the same 80 matches
// one key, so nothing is created or deleted, but the changed spelling counts as a modification.
// After a failure, D: 50->40 is measured against the snapshot from before it.
INSTANTIATE_TEST_SUITE_P(
    Table, PollerTable,
    ::testing::Values(
        PollCase{"baseline reports nothing", {{{u"C:", 80}, {u"D:", 50}}}, {}},
        PollCase{"no change", {{{u"C:", 80}}, {{u"C:", 80}}}, {}},
        PollCase{"modified, created, deleted in enumeration order, deletions last",
                 {{{u"C:", 80}, {u"D:", 50}}, {{u"E:", 10}, {u"C:", 70}}},
                 {"new E:", "mod C: 80->70", "del D:"}},
        PollCase{"a failed poll keeps the snapshot", {{{u"C:", 80}}, {{u"", 0}}}, {"error"}},
        PollCase{"after a failed poll nothing is reported as deleted",
                 {{{u"C:", 80}, {u"D:", 50}}, {{u"", 0}}, {{u"C:", 80}, {u"D:", 40}}},
                 {"mod D: 50->40"}},
        PollCase{"an empty enumeration deletes everything", {{{u"C:", 80}}, {}}, {"del C:"}},
        PollCase{"keys compare without case", {{{u"C:", 80}}, {{u"c:", 80}}}, {"mod c: 80->80"}},
        PollCase{"successive modifications each against the last poll",
                 {{{u"C:", 80}}, {{u"C:", 70}}, {{u"C:", 60}}},
                 {"mod C: 70->60"}}),
    [](const auto& info) { return qxtesting::CaseName(info.param.what); });

// A class whose instances tests change between polls.
struct Disks {
  explicit Disks(EventClasses& c) : classes(c) {}
  EventClasses& classes;
  // Guards disks and enumerations, because the timer thread can enumerate while the test thread
  // calls set().
  std::mutex mutex;
  std::vector<std::pair<std::u16string, uint32_t>> disks;
  int enumerations = 0;

  // Both callbacks capture this, so the object has to outlive the scheduler that holds them; the
  // tests declare it first.
  PollScheduler::Source source() {
    return {[this](std::u16string_view, std::u16string_view cls) { return classes.find(cls); },
            [this](std::u16string_view, std::u16string_view cls) -> Result<std::vector<ObjectPtr>> {
              // Compared without case because a request may spell the class differently, as
              // qx_disk in the sharing test does.
              EXPECT_TRUE(EqualsNoCase(cls, u"QX_Disk"));
              std::lock_guard lock(mutex);
              ++enumerations;
              std::vector<ObjectPtr> out;
              for (const auto& [n, f] : disks) out.push_back(classes.disk(n, f));
              return out;
            }};
  }
  // Changes an existing disk in place, which keeps its position in the enumeration, or appends a
  // new one. The match is exact: c: would become a second entry beside C:.
  void set(std::u16string name, uint32_t free) {
    std::lock_guard lock(mutex);
    for (auto& d : disks)
      if (d.first == name) {
        d.second = free;
        return;
      }
    disks.emplace_back(std::move(name), free);
  }
};

// Joins the batches handed to one consumer into a single list in order of arrival. The test reads
// events without the lock, after hub.flush().
struct Received {
  std::mutex mutex;
  std::vector<ObjectPtr> events;
  EventConsumer consumer() {
    return [this](std::vector<ObjectPtr>& batch) {
      std::lock_guard lock(mutex);
      events.insert(events.end(), batch.begin(), batch.end());
    };
  }
};

constexpr const char16_t* kNs = u"root\\QXTest";

TEST(PollScheduler, PublishesModificationEventsWithTargetAndPreviousInstance) {
  EventClasses classes;
  Disks disks{classes};
  disks.set(u"C:", 80);
  disks.set(u"D:", 50);
  EventHub hub;
  PollScheduler scheduler(hub, disks.source());
  Received mods, low;
  hub.subscribe(kNs, classes.query(u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk'"),
                "mods", mods.consumer(), u"QX_Disk");
  hub.subscribe(kNs,
                classes.query(u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Disk' "
                              u"AND TargetInstance.PercentFreeSpace < 10"),
                "low", low.consumer(), u"QX_Disk");
  scheduler.add(kNs, u"QX_Disk", 5000ms);
  EXPECT_EQ(scheduler.poll_now(), 0u);  // baseline
  disks.set(u"C:", 70);
  disks.set(u"D:", 5);
  disks.set(u"E:", 1);  // a creation: nobody asked for those
  // The count is of events, not deliveries: C: 80->70 and D: 50->5 make two, although the D: event
  // goes to both subscriptions. E: is in the snapshot from here on, so the next poll finds only C:
  // changed.
  EXPECT_EQ(scheduler.poll_now(), 2u);
  disks.set(u"C:", 60);
  EXPECT_EQ(scheduler.poll_now(), 1u);
  hub.flush();

  ASSERT_EQ(mods.events.size(), 3u);
  auto target = [](const ObjectPtr& e, const char16_t* prop) {
    return *e->find_value(prop)->as_object();
  };
  auto free = [](const ObjectPtr& o) { return *o->find_value(u"PercentFreeSpace")->as_unsigned(); };
  auto name = [](const ObjectPtr& o) { return *o->find_value(u"Name")->as_string(); };
  EXPECT_EQ(mods.events[0]->class_name(), u"__InstanceModificationEvent");
  EXPECT_EQ(name(target(mods.events[0], u"TargetInstance")), u"C:");
  EXPECT_EQ(free(target(mods.events[0], u"TargetInstance")), 70u);
  EXPECT_EQ(free(target(mods.events[0], u"PreviousInstance")), 80u);
  EXPECT_EQ(name(target(mods.events[1], u"TargetInstance")), u"D:");
  EXPECT_EQ(free(target(mods.events[2], u"TargetInstance")), 60u);
  EXPECT_EQ(free(target(mods.events[2], u"PreviousInstance")), 70u);
  EXPECT_NE(*mods.events[0]->find_value(u"TIME_CREATED")->as_unsigned(), 0u);
  // D: at 5 is the one modification below 10. E: at 1 is below it as well, but it was created and
  // not modified afterwards.
  ASSERT_EQ(low.events.size(), 1u);
  EXPECT_EQ(name(target(low.events[0], u"TargetInstance")), u"D:");
  EXPECT_TRUE(scheduler.last_errors().empty());
}

TEST(PollScheduler, RequestsForOneClassShareAPollerUntilTheLastIsRemoved) {
  EventClasses classes;
  Disks disks{classes};
  disks.set(u"C:", 80);
  EventHub hub;
  PollScheduler scheduler(hub, disks.source());
  uint64_t a = scheduler.add(kNs, u"QX_Disk", 5000ms);
  // The same namespace and class in other case, with another period: it must join the first
  // request's poller, so the next poll enumerates once.
  uint64_t b = scheduler.add(u"ROOT\\qxtest", u"qx_disk", 1000ms);
  scheduler.poll_now();
  EXPECT_EQ(disks.enumerations, 1);
  scheduler.remove(a);
  scheduler.poll_now();
  EXPECT_EQ(disks.enumerations, 2);
  // This request alone kept the poller alive after a was removed; with it gone, enumerations stays
  // at 2.
  scheduler.remove(b);
  scheduler.poll_now();
  EXPECT_EQ(disks.enumerations, 2);
  scheduler.remove(b);  // twice: harmless
}

TEST(PollScheduler, AFailingEnumerationIsReportedAndPollingGoesOn) {
  EventClasses classes;
  EventHub hub;
  bool fail = true;
  PollScheduler scheduler(hub, {[&](std::u16string_view, std::u16string_view cls) { return classes.find(cls); },
                                [&](std::u16string_view, std::u16string_view) -> Result<std::vector<ObjectPtr>> {
                                  if (fail) return MakeError(WBEM_E_PROVIDER_FAILURE, "provider failed");
                                  return std::vector<ObjectPtr>{};
                                }});
  scheduler.add(kNs, u"QX_Disk", 1000ms);
  scheduler.poll_now();
  // The list describes the latest poll: one entry after the failure, none after the good poll
  // further down.
  ASSERT_EQ(scheduler.last_errors().size(), 1u);
  EXPECT_NE(scheduler.last_errors()[0].find("QX_Disk: provider failed"), std::string::npos);
  fail = false;
  scheduler.poll_now();
  EXPECT_TRUE(scheduler.last_errors().empty());
}

TEST(PollScheduler, TheTimerThreadPollsAtThePeriod) {
  EventClasses classes;
  Disks disks{classes};
  disks.set(u"C:", 80);
  EventHub hub;
  PollScheduler scheduler(hub, disks.source());
  std::promise<ObjectPtr> first;
  std::atomic<bool> got{false};
  hub.subscribe(kNs, classes.query(u"SELECT * FROM __InstanceModificationEvent WITHIN 0.001 WHERE TargetInstance ISA 'QX_Disk'"),
                "timer", [&](std::vector<ObjectPtr>& batch) {
                  // A promise takes one value and a second set_value throws, so the exchange lets
                  // only the first batch through.
                  if (!got.exchange(true)) first.set_value(batch.front());
                },
                u"QX_Disk");
  scheduler.add(kNs, u"QX_Disk", 1ms);
  scheduler.poll_now();  // the baseline, before the disk changes
  ASSERT_TRUE(scheduler.start().ok());
  disks.set(u"C:", 10);
  // Taking the future after polling has started loses nothing: the promise keeps a value that was
  // set before.
  auto future = first.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  scheduler.stop();
  ObjectPtr e = future.get();
  EXPECT_EQ(*(*e->find_value(u"TargetInstance")->as_object())->find_value(u"PercentFreeSpace")->as_unsigned(), 10u);
}

}  // namespace
}  // namespace wbem::events
