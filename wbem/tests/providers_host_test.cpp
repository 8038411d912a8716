// The provider host over a real repository: a C++ instance provider serving a dynamic class,
// temporary subscriptions fed by polling it (in order, until cancelled), subscriptions on a
// static class fed by the repository's change reports, refused queries, and balanced references.
#include "wbem/providers/provider_host.h"

#include <gtest/gtest.h>

#include "testing/case_name.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/tests/support/com_fakes.h"

namespace wbem::providers {
namespace {

using wbem::testing::RecordingSink;

// Covers three cases: QX_Disk gets its provider from SetUp, QX_Orphan names one that cannot be
// loaded, and QX_Static has its instances stored in the repository.
constexpr char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\QXTest")
[dynamic, provider("QXDiskProv")] class QX_Disk { [key] string Name; uint32 PercentFreeSpace; };
[dynamic, provider("QXMissing")] class QX_Orphan { [key] string Name; };
class QX_Static { [key] string Name; uint32 Level; };
)";
constexpr char16_t kNs[] = u"root\\QXTest";

// Overrides enumerate and nothing else, so lookups by key and writes in these tests show what the
// host and the base class do for such a provider.
class DiskProvider : public InstanceProvider {
 public:
  explicit DiskProvider(ClassPtr cls) : mClass(std::move(cls)) {}
  HRESULT enumerate(const CallContext&, const ClassDef&, const std::function<bool(ObjectPtr)>& each) override {
    // Objects are built under the lock but handed out after it is released, so a callback may call
    // set without deadlock and sees one consistent state. A failing provider returns before it
    // hands out anything.
    std::vector<ObjectPtr> snapshot;
    {
      std::lock_guard lock(mMutex);
      ++enumerations;
      if (failing) return WBEM_E_PROVIDER_FAILURE;
      for (const auto& [name, free] : mDisks) {
        Object o = Object::MakeInstance(mClass);
        EXPECT_TRUE(o.put(u"Name", Value::String(name)).ok());
        EXPECT_TRUE(o.put(u"PercentFreeSpace", Value::Unsigned(free)).ok());
        snapshot.push_back(Share(std::move(o)));
      }
    }
    // A callback that returns false ends the walk early, which still counts as success.
    for (auto& o : snapshot)
      if (!each(o)) break;
    return WBEM_S_NO_ERROR;
  }
  // Changes a known disk in place and appends a new one, so enumeration keeps the order of first
  // insertion: C: and then D:. Names are compared exactly, including case.
  void set(const std::u16string& name, uint32_t free) {
    std::lock_guard lock(mMutex);
    for (auto& d : mDisks)
      if (d.first == name) {
        d.second = free;
        return;
      }
    mDisks.emplace_back(name, free);
  }
  // Counts calls to enumerate, failed ones included. An unchanged count after a poll shows that
  // the class was not read.
  int enumerations = 0;
  bool failing = false;

 private:
  ClassPtr mClass;
  std::mutex mMutex;
  std::vector<std::pair<std::u16string, uint32_t>> mDisks;
};

class ProviderHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Repository::Open(root.path() + "/wbem");
    ASSERT_TRUE(r) << r.error().message;
    repo = *r;
    MofLoadResult loaded = CompileMofText(kSchema, "schema.mof", *repo);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
    host = std::make_unique<ProviderHost>(repo, wbem::testing::FakeBridge());
    // Needs the compiled schema, because the provider makes its instances from the class
    // definition stored in the repository.
    disks = std::make_shared<DiskProvider>(cls(u"QX_Disk"));
    disks->set(u"C:", 80);
    disks->set(u"D:", 50);
    host->register_instance_provider(kNs, u"QX_Disk", disks);
  }
  void TearDown() override {
    // The host must go before the checks, as its subscriptions hold references to the sink.
    // Afterwards the count has to be back at zero.
    host.reset();
    EXPECT_EQ(wbem::testing::LiveCarriers(), 0);
    EXPECT_EQ(sink.refs(), 0u);
  }
  // Records a test failure and returns null for an unknown class, so callers that dereference the
  // result must name one from the schema.
  ClassPtr cls(std::u16string_view name) {
    auto c = repo->get_class(kNs, name);
    EXPECT_TRUE(c) << ToUtf8(name);
    return c ? *c : nullptr;
  }
  // Parses the text and then binds it to the class definition, as the repository and the host are
  // given bound paths here.
  ObjectPath path(std::u16string_view text, std::u16string_view c) {
    auto p = ObjectPath::parse(text);
    EXPECT_TRUE(p);
    auto b = p->bound_to(*cls(c));
    EXPECT_TRUE(b);
    return *b;
  }
  // The event carries whole instances as embedded objects. The argument which picks the state
  // before or after the change, PreviousInstance or TargetInstance.
  static uint64_t FreeOf(const ObjectPtr& event, const char16_t* which) {
    return *(*event->find_value(which)->as_object())->find_value(u"PercentFreeSpace")->as_unsigned();
  }

  qxtesting::ScopedMachineRoot root;
  std::shared_ptr<Repository> repo;
  RecordingSink sink;  // outlives the host
  std::unique_ptr<ProviderHost> host;
  // Shared with the host, so a test can change disk values between polls.
  std::shared_ptr<DiskProvider> disks;
  CallContext call{kNs, 0, nullptr};
};

TEST_F(ProviderHostTest, ServesInstancesOfProviderClasses) {
  EXPECT_TRUE(host->serves_instances(call, *cls(u"QX_Disk")));
  EXPECT_TRUE(host->serves_instances(call, *cls(u"QX_Orphan")));  // dynamic, provider not loadable
  EXPECT_FALSE(host->serves_instances(call, *cls(u"QX_Static")));

  std::vector<std::u16string> names;
  EXPECT_EQ(host->enumerate(call, *cls(u"QX_Disk"), true,
                            [&](ObjectPtr o) {
                              names.push_back(*o->find_value(u"Name")->as_string());
                              return true;
                            }),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"C:", u"D:"}));

  ObjectPtr found;
  // The key is written in lower case but finds D:, since key values match without regard to case.
  // The value 50 shows that the right disk came back.
  EXPECT_EQ(host->get_instance(call, *cls(u"QX_Disk"), path(u"QX_Disk.Name=\"d:\"", u"QX_Disk"), found),
            WBEM_S_NO_ERROR);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->find_value(u"PercentFreeSpace")->as_unsigned(), 50u);
  EXPECT_EQ(host->get_instance(call, *cls(u"QX_Disk"), path(u"QX_Disk.Name=\"Z:\"", u"QX_Disk"), found),
            WBEM_E_NOT_FOUND);
  // DiskProvider has no put of its own, so a write is refused as beyond its abilities, not as a
  // failure.
  EXPECT_EQ(host->put_instance(call, *cls(u"QX_Disk"), Object::MakeInstance(cls(u"QX_Disk"))),
            WBEM_E_PROVIDER_NOT_CAPABLE);
  // The class counts as served by a provider, as checked above, yet the load error appears only
  // when its instances are asked for.
  EXPECT_EQ(host->enumerate(call, *cls(u"QX_Orphan"), true, [](ObjectPtr) { return true; }),
            WBEM_E_PROVIDER_LOAD_FAILURE);
}

TEST_F(ProviderHostTest, APolledSubscriptionGetsModificationsInOrderUntilCancelled) {
  uint64_t id = 0;
  ASSERT_EQ(host->subscribe(call,
                            u"SELECT * FROM __InstanceModificationEvent WITHIN 5 "
                            u"WHERE TargetInstance ISA 'QX_Disk' AND TargetInstance.Name = 'C:'",
                            &sink, id),
            WBEM_S_NO_ERROR);
  host->poller().poll_now();  // baseline
  // One poll per change: a poll sees just the difference from the one before, so setting 70 and 60
  // between two polls would give a single event. D: changes too, to 71, 61 and 6.
  for (uint32_t free : {70u, 60u, 5u}) {
    disks->set(u"C:", free);
    disks->set(u"D:", free + 1);  // filtered out by the condition
    host->poller().poll_now();
  }
  ASSERT_TRUE(sink.wait_for(3));
  host->hub().flush();
  auto events = sink.objects();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->class_name(), u"__InstanceModificationEvent");
  // 80 is the value from SetUp, taken in by the baseline poll. Each later event starts where the
  // last one ended: 80 to 70, 70 to 60, 60 to 5.
  EXPECT_EQ(FreeOf(events[0], u"PreviousInstance"), 80u);
  EXPECT_EQ(FreeOf(events[0], u"TargetInstance"), 70u);
  EXPECT_EQ(FreeOf(events[1], u"TargetInstance"), 60u);
  EXPECT_EQ(FreeOf(events[2], u"PreviousInstance"), 60u);
  EXPECT_EQ(FreeOf(events[2], u"TargetInstance"), 5u);

  host->unsubscribe(id);
  // Cancelling sends the sink one final status. The second unsubscribe at the end must not disturb
  // anything.
  EXPECT_EQ(sink.statuses(), (std::vector<HRESULT>{WBEM_E_CALL_CANCELLED}));
  int before = disks->enumerations;
  disks->set(u"C:", 99);
  host->poller().poll_now();
  EXPECT_EQ(disks->enumerations, before);  // nobody polls the class any more
  EXPECT_EQ(sink.objects().size(), 3u);
  host->unsubscribe(id);  // twice: harmless
}

TEST_F(ProviderHostTest, StaticInstanceChangesNeedNoPolling) {
  uint64_t id = 0;
  // No WITHIN is needed because the repository reports its own changes. __InstanceOperationEvent
  // is the base of the creation, modification and deletion events, so one query receives all
  // three.
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM __InstanceOperationEvent WHERE TargetInstance ISA 'QX_Static'",
                            &sink, id),
            WBEM_S_NO_ERROR);
  Object o = Object::MakeInstance(cls(u"QX_Static"));
  ASSERT_TRUE(o.put(u"Name", Value::String(u"a")).ok());
  ASSERT_TRUE(o.put(u"Level", Value::Unsigned(1)).ok());
  ASSERT_TRUE(repo->put_instance(kNs, o));
  ASSERT_TRUE(o.put(u"Level", Value::Unsigned(2)).ok());
  // The key is again "a", so this put replaces the stored instance and is reported as a
  // modification, with Level 1 as the previous state.
  ASSERT_TRUE(repo->put_instance(kNs, o));
  ASSERT_TRUE(repo->delete_instance(kNs, path(u"QX_Static.Name=\"a\"", u"QX_Static")));
  ASSERT_TRUE(sink.wait_for(3));
  auto events = sink.objects();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->class_name(), u"__InstanceCreationEvent");
  EXPECT_EQ(events[1]->class_name(), u"__InstanceModificationEvent");
  EXPECT_EQ(*(*events[1]->find_value(u"PreviousInstance")->as_object())->find_value(u"Level")->as_unsigned(), 1u);
  EXPECT_EQ(events[2]->class_name(), u"__InstanceDeletionEvent");
  // The deletion event carries the instance as it last stood, with Level 2.
  EXPECT_EQ(*(*events[2]->find_value(u"TargetInstance")->as_object())->find_value(u"Level")->as_unsigned(), 2u);
}

TEST_F(ProviderHostTest, AConsumerThatRefusesBatchesIsReportedOnceAndStillGetsTheRest) {
  // With one event per batch, the number of refused batches equals the number of lost events. The
  // fixture's host is replaced because the limits are given at construction.
  host = std::make_unique<ProviderHost>(repo, wbem::testing::FakeBridge(), events::DeliveryLimits{.batch = 1});
  uint64_t id = 0;
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'QX_Static'", &sink, id),
            WBEM_S_NO_ERROR);
  // The first two batches, a and b, are refused and not sent again, while c and d arrive. The two
  // refusals make a single entry in problems().
  sink.refuse(2);
  for (const char16_t* name : {u"a", u"b", u"c", u"d"}) {
    Object o = Object::MakeInstance(cls(u"QX_Static"));
    ASSERT_TRUE(o.put(u"Name", Value::String(name)).ok());
    ASSERT_TRUE(repo->put_instance(kNs, o));
  }
  host->hub().flush();
  std::vector<std::u16string> got;
  for (const auto& e : sink.objects()) got.push_back(*(*e->find_value(u"TargetInstance")->as_object())->find_value(u"Name")->as_string());
  EXPECT_EQ(got, (std::vector<std::u16string>{u"c", u"d"}));
  ASSERT_EQ(host->problems().size(), 1u);
  EXPECT_NE(host->problems()[0].find("refused a batch of events (0x80041001)"), std::string::npos) << host->problems()[0];
}

TEST_F(ProviderHostTest, APolledStaticClassDeliversEachChangeOnce) {
  uint64_t id = 0;
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'QX_Static'",
                            &sink, id),
            WBEM_S_NO_ERROR);
  Object o = Object::MakeInstance(cls(u"QX_Static"));
  ASSERT_TRUE(o.put(u"Name", Value::String(u"a")).ok());
  ASSERT_TRUE(o.put(u"Level", Value::Unsigned(1)).ok());
  // Stored before the baseline poll, so the instance is part of the starting state. The query asks
  // for modifications, and the later change of Level to 2 is the one to be delivered.
  ASSERT_TRUE(repo->put_instance(kNs, o));
  host->poller().poll_now();  // baseline
  ASSERT_TRUE(o.put(u"Level", Value::Unsigned(2)).ok());
  ASSERT_TRUE(repo->put_instance(kNs, o));  // reported by the repository, but this one is polled
  host->hub().flush();
  // A polled subscription must ignore the repository's own report, or the next poll would deliver
  // the same change a second time.
  EXPECT_TRUE(sink.objects().empty());
  host->poller().poll_now();
  host->hub().flush();
  ASSERT_EQ(sink.objects().size(), 1u);
  EXPECT_EQ(*(*sink.objects()[0]->find_value(u"TargetInstance")->as_object())->find_value(u"Level")->as_unsigned(), 2u);
}

struct RefusedCase {
  const char16_t* query;
  HRESULT code;
};

class ProviderHostRefusal : public ProviderHostTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ProviderHostRefusal, RefusesBadNotificationQueries) {
  // Starts at a value other than zero, so the check below proves that a refused subscribe resets
  // the id.
  uint64_t id = 7;
  EXPECT_EQ(host->subscribe(call, GetParam().query, &sink, id), GetParam().code) << ToUtf8(GetParam().query);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(host->hub().subscriptions().empty());
}

// The cases run from a query that does not parse, through an unknown class and a class that is no
// event, to polling faults. The last has WITHIN but names no class for TargetInstance, so nothing
// says what to poll. Test names are built from the queries, which must therefore yield distinct
// names.
INSTANTIATE_TEST_SUITE_P(
    Table, ProviderHostRefusal,
    ::testing::Values(
        RefusedCase{u"SELECT * FROM", WBEM_E_INVALID_QUERY},
        RefusedCase{u"SELECT * FROM QX_Nothing", WBEM_E_INVALID_CLASS},
        RefusedCase{u"SELECT * FROM QX_Static", WBEM_E_NOT_EVENT_CLASS},
        RefusedCase{u"SELECT * FROM __InstanceModificationEvent WHERE TargetInstance ISA 'QX_Nothing'",
                    WBEM_E_INVALID_CLASS},
        // A provider's instances change unseen unless polled.
        RefusedCase{u"SELECT * FROM __InstanceModificationEvent WHERE TargetInstance ISA 'QX_Disk'",
                    WBEM_E_INVALID_QUERY},
        RefusedCase{u"SELECT * FROM __InstanceModificationEvent WITHIN 5", WBEM_E_INVALID_QUERY}),
    [](const auto& info) { return qxtesting::CaseName(info.param.query); });

TEST_F(ProviderHostTest, ANullSinkIsRefused) {
  uint64_t id = 0;
  // The query names an existing event class, so the refusal comes from the null sink.
  EXPECT_EQ(host->subscribe(call, u"SELECT * FROM __ExtrinsicEvent", nullptr, id), WBEM_E_INVALID_PARAMETER);
}

TEST_F(ProviderHostTest, DestroyingTheHostEndsItsSubscriptions) {
  uint64_t id = 0;
  ASSERT_EQ(host->subscribe(call, u"SELECT * FROM __InstanceModificationEvent WITHIN 1 WHERE TargetInstance ISA 'QX_Disk'",
                            &sink, id),
            WBEM_S_NO_ERROR);
  EXPECT_GT(sink.refs(), 0u);
  host.reset();
  // Destroying the host tells the sink the same as unsubscribe does, and exactly once. TearDown
  // then checks that the references seen above are gone.
  EXPECT_EQ(sink.statuses(), (std::vector<HRESULT>{WBEM_E_CALL_CANCELLED}));
}

}  // namespace
}  // namespace wbem::providers
