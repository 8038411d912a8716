// Permanent subscriptions through the provider host: bindings found at start and created later,
// deleted bindings and changed filters taking effect, events reaching the consumer provider's
// sink in order, and bindings that cannot start reported with what is wrong.
#include <gtest/gtest.h>

#include <inprocserver.h>
#include <objbase.h>

#include <algorithm>

#include "testing/case_name.h"
#include "testing/owned_com_object.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/providers/provider_host.h"
#include "wbem/repository/creator_sid.h"
#include "wbem/tests/support/com_fakes.h"

namespace wbem::providers {
namespace {

// {8E3F2B51-4D6C-4071-AB82-3C4D5E6F7011}
constexpr CLSID kConsumerClsid = {0x8E3F2B51, 0x4D6C, 0x4071, {0xAB, 0x82, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x11}};

// The one working setup that each test starts from: a provider registered for QX_TestConsumer, the
// filter "created", and a binding to consumer "one". This is why a fresh host has exactly one
// subscription. QX_Unserved is left out of ConsumerClassNames on purpose, so that a binding to it
// finds no provider. The literal is raw, so its doubled backslashes are MOF escapes.
constexpr char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\QXTest")
class QX_Static { [key] string Name; uint32 Level; };
class QX_TestConsumer : __EventConsumer { [key] string Name; };
class QX_Unserved : __EventConsumer { [key] string Name; };
instance of __Win32Provider as $P { Name = "QXConsProv"; CLSID = "{8E3F2B51-4D6C-4071-AB82-3C4D5E6F7011}"; };
instance of __EventConsumerProviderRegistration { Provider = $P; ConsumerClassNames = {"QX_TestConsumer"}; };
instance of __EventFilter as $F1
{ Name = "created"; QueryLanguage = "WQL";
  Query = "SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'QX_Static'"; };
instance of QX_TestConsumer as $C1 { Name = "one"; };
instance of __FilterToConsumerBinding { Filter = $F1; Consumer = $C1; };
)";
// The same namespace as in the MOF text, but as the plain path root\QXTest, because it goes
// straight to the repository and not through the MOF parser.
constexpr char16_t kNs[] = u"root\\QXTest";

// What the consumer sinks received: "<consumer name>:<instance name>" per event.
struct Received {
  // Guards both events and find_calls, which the host may touch from its own threads while a test
  // reads.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> events;
  int find_calls = 0;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    arrived.notify_all();
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return events;
  }
};
// Lets the sinks and the provider reach the fixture's Received, since nothing else links them to
// it. It does not own the object, and is set before the host starts and cleared after the host is
// gone.
Received* gReceived = nullptr;

// Gives "?" for a null object and for a Name that is missing or not a string, so a malformed event
// shows up in a comparison instead of crashing the test.
std::string NameOf(const ObjectPtr& o) {
  const Value* v = o ? o->find_value(u"Name") : nullptr;
  return v && v->as_string() ? ToUtf8(*v->as_string()) : "?";
}

class ConsumerSink final : public ComObject<IWbemUnboundObjectSink> {
 public:
  // One call can carry several events, and each becomes its own entry in array order. The
  // consumer's name comes from the logical consumer passed with the call, so one sink class serves
  // them all: consumer "one" and a new instance "a" give "one:a".
  HRESULT STDMETHODCALLTYPE IndicateToConsumer(IWbemClassObject* logical, LONG n, IWbemClassObject** objects) override {
    auto unwrap = wbem::testing::FakeBridge().unwrap;
    std::string consumer = NameOf(unwrap(logical));
    for (LONG i = 0; i < n; ++i) {
      ObjectPtr event = unwrap(objects[i]);
      const Value* target = event ? event->find_value(u"TargetInstance") : nullptr;
      gReceived->add(consumer + ":" + NameOf(target && target->as_object() ? *target->as_object() : nullptr));
    }
    return WBEM_S_NO_ERROR;
  }

 private:
  ~ConsumerSink() override = default;
};

// Also an event provider, for bindings whose filter it serves: it records the SIDs its
// AccessCheck is asked about.
// Lives in the fixture.
class ConsumerProvider final : public qxtesting::OwnedComObject<IWbemProviderInit, IWbemEventConsumerProvider,
                                                                 IWbemEventProvider, IWbemEventProviderSecurity> {
 public:
  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices*, IWbemContext*,
                                       IWbemProviderInitSink* sink) override {
    return sink->SetStatus(WBEM_S_INITIALIZED, 0);
  }
  // Each call hands out a new sink, and detach() passes its reference to the caller. The inner
  // block releases the lock before the sink is made.
  HRESULT STDMETHODCALLTYPE FindConsumer(IWbemClassObject*, IWbemUnboundObjectSink** out) override {
    {
      std::lock_guard lock(gReceived->mutex);
      ++gReceived->find_calls;
    }
    *out = MakeComObject<ConsumerSink>().detach();
    return WBEM_S_NO_ERROR;
  }
  // Accepts the request and sends nothing; the access test needs only the AccessCheck call.
  HRESULT STDMETHODCALLTYPE ProvideEvents(IWbemObjectSink*, LONG) override { return WBEM_S_NO_ERROR; }
  HRESULT STDMETHODCALLTYPE AccessCheck(WBEM_CWSTR, WBEM_CWSTR, LONG length, const BYTE* sid) override {
    std::lock_guard lock(mMutex);
    // A null SID is stored as an empty entry whatever the length says, so such a call still counts
    // and cannot pass unnoticed.
    mCheckedSids.emplace_back(sid, sid + (sid ? length : 0));
    return WBEM_S_NO_ERROR;
  }
  std::vector<std::vector<uint8_t>> checked_sids() {
    std::lock_guard lock(mMutex);
    return mCheckedSids;
  }

 private:
  std::mutex mMutex;
  std::vector<std::vector<uint8_t>> mCheckedSids;
};

class PermanentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReceived = &received;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Registers the factory within this process, so the CLSID named in the schema leads to the
    // fixture's provider with no library to load.
    ASSERT_EQ(CoRegisterClassObject(kConsumerClsid, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    auto r = Repository::Open(root.path() + "/wbem");
    ASSERT_TRUE(r) << r.error().message;
    repo = *r;
    // Must come before the host is made: the schema's binding is then already stored, and is
    // picked up by start_permanent_subscriptions() rather than as a later change.
    compile(kSchema);
    host = std::make_unique<ProviderHost>(repo, wbem::testing::FakeBridge());
    ASSERT_TRUE(host->start_permanent_subscriptions().ok());
  }
  void TearDown() override {
    // The host goes first, while the class object, COM and gReceived are all still in place for
    // any call it makes on the way down.
    host.reset();
    CoRevokeClassObject(cookie);
    CoUninitialize();
    gReceived = nullptr;
  }
  void compile(std::u16string_view mof) {
    std::u16string text = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\QXTest\")\n" + std::u16string(mof);
    MofLoadResult loaded = CompileMofText(text, "test.mof", *repo);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
  }
  // Level must be 0 to 9, as it is turned into a single digit character. The name is pasted in
  // unescaped, so it must hold no quote or backslash. Name is the key: using one again modifies
  // that instance instead of creating another.
  void put(std::u16string_view name, uint32_t level) {
    compile(u"instance of QX_Static { Name = \"" + std::u16string(name) + u"\"; Level = " +
            std::u16string(1, static_cast<char16_t>(u'0' + level)) + u"; };");
  }
  // Events arrive on delivery threads, so the hub is flushed before reading. The list is never
  // cleared and holds everything since SetUp.
  std::vector<std::string> events_after_flush() {
    host->hub().flush();
    return received.get();
  }
  void delete_bindings_of(std::u16string_view filterName) {
    auto bindings = repo->instances(kNs, u"__FilterToConsumerBinding");
    ASSERT_TRUE(bindings);
    for (const auto& b : *bindings) {
      // The Filter reference is a path, so the name is looked for inside it, ignoring case. A name
      // contained in another filter's name would match that one too.
      if (FoldCase(*b->find_value(u"Filter")->as_string()).find(FoldCase(filterName)) == std::u16string::npos) continue;
      auto path = ObjectPath::parse(b->relpath());
      ASSERT_TRUE(path);
      ASSERT_TRUE(repo->delete_instance(kNs, *path));
    }
  }
  bool reported(const std::string& text) {
    for (const auto& p : host->problems())
      if (p.find(text) != std::string::npos) return true;
    return false;
  }

  Received received;
  ConsumerProvider provider;
  // Every creation request is answered with the fixture's own provider, so a test can inspect the
  // very object the host talks to. The factory keeps a raw pointer, so provider is declared before
  // it and outlives it.
  com_ptr<IClassFactory> factory =
      MakeClassFactory([p = &provider](REFIID riid, void** ppv) { return p->QueryInterface(riid, ppv); });
  DWORD cookie = 0;
  // Declared before repo and host, so that it is destroyed after both.
  qxtesting::ScopedMachineRoot root;
  std::shared_ptr<Repository> repo;
  std::unique_ptr<ProviderHost> host;
};

TEST_F(PermanentTest, ABindingFoundAtStartDeliversInOrderUntilDeleted) {
  EXPECT_EQ(host->hub().subscriptions().size(), 1u);
  put(u"a", 1);
  put(u"b", 2);
  put(u"a", 3);  // a modification: not this filter's
  put(u"c", 4);
  EXPECT_EQ(events_after_flush(), (std::vector<std::string>{"one:a", "one:b", "one:c"}));
  delete_bindings_of(u"created");
  // Checked without a flush: the subscription has to be gone by the time the deletion returns.
  EXPECT_TRUE(host->hub().subscriptions().empty());
  put(u"d", 1);
  // Still the three earlier events, as the list is cumulative; "d" adds nothing.
  EXPECT_EQ(events_after_flush().size(), 3u);
  EXPECT_TRUE(host->problems().empty());
}

TEST_F(PermanentTest, ABindingCreatedLaterStartsAtOnce) {
  compile(uR"(
instance of __EventFilter as $F2
{ Name = "modified"; QueryLanguage = "WQL";
  Query = "SELECT * FROM __InstanceModificationEvent WHERE TargetInstance ISA 'QX_Static' AND TargetInstance.Level > 5"; };
instance of QX_TestConsumer as $C2 { Name = "two"; };
instance of __FilterToConsumerBinding { Filter = $F2; Consumer = $C2; };
)");
  EXPECT_EQ(host->hub().subscriptions().size(), 2u);
  // Creating "a" matches only the first filter. The change to 7 passes Level > 5 and reaches
  // "two"; the change to 2 is also a modification but fails the test on Level.
  put(u"a", 1);
  put(u"a", 7);
  put(u"a", 2);
  auto got = events_after_flush();
  std::sort(got.begin(), got.end());  // two consumers, two delivery threads: no order between them
  EXPECT_EQ(got, (std::vector<std::string>{"one:a", "two:a"}));
}

// The event provider judges a permanent subscription by the account that stored its binding,
// as the repository recorded it; a CreatorSID the MOF claims is not taken.
TEST_F(PermanentTest, AccessCheckIsAskedAboutTheAccountThatStoredTheBinding) {
  // The event provider registration uses the consumer provider's CLSID, so the AccessCheck call
  // lands in the same fixture object. Both the filter and the binding claim a CreatorSID, which
  // must not reach the provider or the stored binding.
  compile(uR"(
class QX_Alert : __ExtrinsicEvent { uint32 Severity; };
instance of __Win32Provider as $E { Name = "QXAlertProv"; CLSID = "{8E3F2B51-4D6C-4071-AB82-3C4D5E6F7011}"; };
instance of __EventProviderRegistration { Provider = $E; EventQueryList = {"select * from QX_Alert"}; };
instance of __EventFilter as $F2 { Name = "alerts"; Query = "SELECT * FROM QX_Alert"; CreatorSID = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}; };
instance of QX_TestConsumer as $C2 { Name = "two"; };
instance of __FilterToConsumerBinding { Filter = $F2; Consumer = $C2; CreatorSID = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}; };
)");
  const std::vector<uint8_t> storer = ProcessAccountSid();
  ASSERT_FALSE(storer.empty());
  // Exactly one entry: the schema's own binding listens for instance creation, which this provider
  // is not registered for.
  EXPECT_EQ(provider.checked_sids(), (std::vector<std::vector<uint8_t>>{storer}));
  auto bindings = repo->instances(kNs, u"__FilterToConsumerBinding");
  ASSERT_TRUE(bindings);
  for (const auto& b : *bindings) EXPECT_EQ(CreatorSidBytes(b->find_value(u"CreatorSID")), storer) << ToUtf8(b->relpath());
}

TEST_F(PermanentTest, AChangedFilterTakesEffect) {
  // Same key as the schema's filter, so this replaces it while the binding stays untouched. The
  // count must remain 1, and were the old query still running, "one:low" would arrive as well.
  compile(uR"(
instance of __EventFilter { Name = "created"; QueryLanguage = "WQL";
  Query = "SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'QX_Static' AND TargetInstance.Level > 5"; };
)");
  EXPECT_EQ(host->hub().subscriptions().size(), 1u);
  put(u"low", 1);
  put(u"high", 9);
  EXPECT_EQ(events_after_flush(), (std::vector<std::string>{"one:high"}));
}

// One way to break a binding: what names the case and goes into failure messages, mof is compiled
// on top of the schema, and reported is a part of the expected problem text.
struct BrokenBinding {
  const char* what;
  const char16_t* mof;
  const char* reported;
};

class PermanentBroken : public PermanentTest, public ::testing::WithParamInterface<BrokenBinding> {};

TEST_P(PermanentBroken, IsReportedAndStartsNothing) {
  compile(GetParam().mof);
  EXPECT_TRUE(reported(GetParam().reported)) << GetParam().what << ": " << ::testing::PrintToString(host->problems());
  EXPECT_EQ(host->hub().subscriptions().size(), 1u);  // only the good one from the schema
}

// The service is a library: it tells its caller, once, and prints nothing of its own.
TEST_P(PermanentBroken, GoesToTheCallerOnceAndNotToStandardError) {
  std::vector<std::string> told;
  // Set after SetUp and before the compile, so told collects only what the broken binding causes.
  host->set_problem_reporter([&told](const std::string& problem) { told.push_back(problem); });
  ::testing::internal::CaptureStderr();
  compile(GetParam().mof);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // An ASSERT, because front() below needs an element.
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  EXPECT_NE(told.front().find(GetParam().reported), std::string::npos) << told.front();
  EXPECT_EQ(host->problems(), told);
}

// Each row has a single defect and is otherwise complete. The "bad query" row is well-formed WQL,
// but QX_Static is not an event class. The last row writes its filter path by hand, since an alias
// would need an existing instance.
INSTANTIATE_TEST_SUITE_P(
    Table, PermanentBroken,
    ::testing::Values(
        BrokenBinding{"no consumer provider", uR"(
instance of QX_Unserved as $U { Name = "u"; };
instance of __EventFilter as $F { Name = "f"; Query = "SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'QX_Static'"; };
instance of __FilterToConsumerBinding { Filter = $F; Consumer = $U; };)",
                      "no consumer provider serves class QX_Unserved"},
        BrokenBinding{"bad query", uR"(
instance of QX_TestConsumer as $C { Name = "q"; };
instance of __EventFilter as $F { Name = "f"; Query = "SELECT * FROM QX_Static"; };
instance of __FilterToConsumerBinding { Filter = $F; Consumer = $C; };)",
                      "query was refused (0x80041059)"},
        BrokenBinding{"other query language", uR"(
instance of QX_TestConsumer as $C { Name = "l"; };
instance of __EventFilter as $F { Name = "f"; QueryLanguage = "XQL"; Query = "SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'QX_Static'"; };
instance of __FilterToConsumerBinding { Filter = $F; Consumer = $C; };)",
                      "query language XQL is not WQL"},
        BrokenBinding{"missing filter", uR"(
instance of QX_TestConsumer as $C { Name = "m"; };
instance of __FilterToConsumerBinding { Filter = "__EventFilter.Name=\"nowhere\""; Consumer = $C; };)",
                      "does not exist"}),
    [](const auto& info) { return qxtesting::CaseName(info.param.what); });

}  // namespace
}  // namespace wbem::providers
