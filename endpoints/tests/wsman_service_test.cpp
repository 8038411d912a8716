// The WS-Management operations against a real service on a machine root of the test's own:
// instances as the CIM binding writes them, selectors that select and cannot inject, the
// filter dialects, enumeration contexts (their owner, expiry and bound per account) and the
// faults for each wrong request.
#include <gtest/gtest.h>

#include <objbase.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <holders.h>
#include <oleauto.h>

#include "endpoints/wsman/service.h"
#include "testing/http_receiver.h"
#include "testing/machine_root.h"
#include "testing/wsman_messages.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/service/dispatch.h"
#include "wbem/service/service.h"

namespace endpoints::wsman {
namespace {

using qxtesting::TextBetween;
using qxtesting::WsmanEnvelope;

const char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\CIMv2")
class QX_Part { string Label; };
class QX_Disk {
  [key] string Name;
  uint32 Free;
  uint64 Size;
  string Tags[];
  datetime Seen;
  boolean Ready;
  object Part;
};
class QX_Slot { [key] uint32 Number; string Note; };
instance of QX_Disk { Name = "C:\\"; Free = 4294967295; Size = 10000000000; Tags = {"a", "b<"}; Ready = TRUE;
                      Seen = "20261226101500.000000+060"; Part = instance of QX_Part { Label = "inner"; }; };
instance of QX_Disk { Name = "D:"; Free = 70; };
instance of QX_Disk { Name = "E:"; Free = 30; };
instance of QX_Slot { Number = 7; Note = "seven"; };
#pragma namespace("\\\\.\\root")
#pragma namespace("QXQ")
class QX_Other { [key] string Id; };
instance of QX_Other { Id = "x"; };
)";

// This form of resource URI names a class but no namespace. QX_Disk is still found through it, so
// without a __cimnamespace selector the service looks in root/cimv2.
constexpr char kDmtf[] = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/";

// A vector of pairs keeps the selectors in the order given. Names and values go in as raw XML, so
// a value with markup has to be escaped by the caller.
std::string Selectors(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "<wsman:SelectorSet>";
  for (const auto& [name, value] : pairs) out += "<wsman:Selector Name=\"" + name + "\">" + value + "</wsman:Selector>";
  return out + "</wsman:SelectorSet>";
}

std::string Enumerate(const std::string& inner) { return "<wsen:Enumerate>" + inner + "</wsen:Enumerate>"; }

// Callers count instances with the text "<p:QX_Disk " including its last blank, which matches an
// opening tag with attributes but neither a closing tag nor a longer class name.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stands in for the provider host behind ExecNotificationQueryAsync: keeps each subscription's
// sink so that the test delivers events itself, and refuses the queries the real analyser would.
class EventDispatch : public wbem::ProviderDispatch {
 public:
  // With this answer the instances come from the repository that SetUp loads, and the dispatch
  // serves for events alone. The instance methods below refuse, so a call that reached them by
  // mistake would show as an error.
  bool serves_instances(const wbem::CallContext&, const wbem::ClassDef&) override { return false; }
  HRESULT enumerate(const wbem::CallContext&, const wbem::ClassDef&, bool,
                    const std::function<bool(wbem::ObjectPtr)>&) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  HRESULT get_instance(const wbem::CallContext&, const wbem::ClassDef&, const wbem::ObjectPath&,
                       wbem::ObjectPtr&) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  HRESULT put_instance(const wbem::CallContext&, const wbem::ClassDef&, const wbem::Object&) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  HRESULT delete_instance(const wbem::CallContext&, const wbem::ClassDef&, const wbem::ObjectPath&) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  // The two refusals come before anything is stored, so a rejected query leaves open() unchanged.
  // They supply the errors behind the CannotProcessFilter faults: "SELECT FROM WHERE" fails on its
  // prefix, and QX_NoSuchEvent stands for a class that does not exist.
  HRESULT subscribe(const wbem::CallContext& call, std::u16string_view query, IWbemObjectSink* sink,
                    uint64_t& id) override {
    if (!query.starts_with(u"SELECT * FROM ")) return WBEM_E_UNPARSABLE_QUERY;
    if (query.find(u"QX_NoSuchEvent") != std::u16string_view::npos) return WBEM_E_INVALID_CLASS;
    std::lock_guard guard(mutex);
    // Ids start at 1 and are not used again, so the last entry of queries belongs to the newest
    // subscription.
    id = ++next;
    sinks[id] = com_ptr<IWbemObjectSink>(sink);
    // Namespace and query are joined by a colon, as in root\CIMv2:SELECT * FROM QX_Slot, so one
    // comparison checks both.
    queries[id] = std::u16string(call.ns) + u":" + std::u16string(query);
    return WBEM_S_NO_ERROR;
  }
  // Removes the sink but keeps the query text, so tests can still look up what was asked. An id
  // that is not there changes nothing.
  void unsubscribe(uint64_t id) override {
    std::lock_guard guard(mutex);
    sinks.erase(id);
  }
  size_t open() {
    std::lock_guard guard(mutex);
    return sinks.size();
  }
  // Delivers `event` to every open subscription.
  void Fire(IWbemClassObject* event) {
    // The sinks are copied under the lock and called after it is released. Indicate runs service
    // code; if that came back to unsubscribe while the lock was held, this non-recursive mutex
    // would deadlock. The copies also keep each sink alive if it is unsubscribed meanwhile.
    std::vector<com_ptr<IWbemObjectSink>> all;
    {
      std::lock_guard guard(mutex);
      for (auto& [key, sink] : sinks) all.push_back(sink);
    }
    // Delivery has to succeed even when a queue is full or a listener refuses, since several tests
    // fire events in just those states.
    for (auto& sink : all) EXPECT_EQ(sink->Indicate(1, &event), WBEM_S_NO_ERROR);
  }
  std::mutex mutex;
  uint64_t next = 0;
  std::map<uint64_t, com_ptr<IWbemObjectSink>> sinks;
  std::map<uint64_t, std::u16string> queries;
};

// Sets up a repository with the schema, a running WMI service on it and the WS-Management service
// under test. The clocks and limits are chosen so that tests move time themselves and reach each
// bound with a few requests.
class WsmanServiceTest : public ::testing::Test {
 protected:
  // The order matters: COM comes first, the schema is loaded before the WMI service starts, and
  // the event dispatch is in place before the WS-Management service can subscribe through it.
  void SetUp() override {
    // The outcome is kept so that TearDown calls CoUninitialize only for an initialisation that
    // succeeded.
    com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_TRUE(com_);
    auto repo = wbem::Repository::ForMachine();
    ASSERT_TRUE(repo) << repo.error().message;
    wbem::MofLoadResult loaded = wbem::CompileMofText(kSchema, "wsman.mof", **repo);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
    auto started = wbem::ScopedService::Start();
    ASSERT_TRUE(started) << started.error().message;
    running_ = std::move(*started);
    running_->service().set_dispatch(dispatch_);
    ServiceOptions options;
    options.productVersion = "9.9";
    options.contextLifetime = std::chrono::seconds(60);
    // Two contexts and, below, two subscriptions per account, so the third request is the one that
    // must be refused.
    options.contextsPerAccount = 2;
    // Time comes from now_ in seconds, so adding to now_ is how a test lets a context or
    // subscription expire without sleeping.
    options.now = [this] { return Clock::time_point(std::chrono::seconds(now_.load())); };
    options.subscriptionLifetimeMax = std::chrono::hours(2);
    options.subscriptionsPerAccount = 2;
    // Small enough that five events without a Pull overflow the queue and push out the first two.
    options.eventsPerSubscription = 3;
    // Retries after milliseconds let the push tests see several attempts without a long wait.
    options.push.firstRetry = std::chrono::milliseconds(20);
    options.push.longestRetry = std::chrono::milliseconds(40);
    // A second clock, because an expiry may be given as a calendar date and durable subscriptions
    // must outlast a restart, neither of which a steady clock can serve.
    options.wallNow = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall_.load())); };
    // Copied before the move below, which leaves options without a usable value. Derived fixtures
    // change this copy and build a new service from it.
    options_ = options;
    service_ = std::make_unique<Service>(std::move(options));
  }
  // Runs in the reverse order of SetUp: the WS-Management service goes while what it calls is
  // still there, and COM is closed last. It also runs after a SetUp that failed halfway, when
  // resetting the empty pointers does no harm.
  void TearDown() override {
    service_.reset();
    running_.reset();
    if (com_) CoUninitialize();
  }
  Reply Send(const std::string& text, const Caller& caller) { return service_->Handle(text, caller); }
  // Requests without a named caller come from alice, who is no administrator.
  Reply Send(const std::string& text) { return Send(text, alice_); }

  // Declared first, so the test's own machine root is in place before SetUp opens the repository
  // and is removed after the other members are gone.
  qxtesting::ScopedMachineRoot root_;
  bool com_ = false;
  std::unique_ptr<wbem::ScopedService> running_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<EventDispatch> dispatch_ = std::make_shared<EventDispatch>();
  // Atomic because the service may read the clock from other threads, such as those that push
  // events, while a test moves it.
  std::atomic<long> now_{1000};
  std::atomic<long> wall_{1798282800};  // 2026-12-26T11:00:00Z
  ServiceOptions options_;  // what service_ was made with
  // The first value is the user id, which decides who owns a context or subscription, and the last
  // says whether the caller is an administrator.
  Caller alice_{1001, "account 'alice'", false};
  Caller bob_{1002, "account 'bob'", false};
  Caller root_caller_{0, "account 'root'", true};
};

TEST_F(WsmanServiceTest, IdentifyNamesTheProtocolAndTheProduct) {
  const Reply r = Send(
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:wsmid=\"http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\"><s:Header/>"
      "<s:Body><wsmid:Identify/></s:Body></s:Envelope>");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(TextBetween(r.body, "<wsmid:ProtocolVersion>", "</"), "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd");
  EXPECT_EQ(TextBetween(r.body, "<wsmid:ProductVendor>", "</"), "wmihost");
  // The version is whatever ServiceOptions carries, here the 9.9 from SetUp, not a constant of the
  // service.
  EXPECT_EQ(TextBetween(r.body, "<wsmid:ProductVersion>", "</"), "9.9");
}

TEST_F(WsmanServiceTest, GetWritesTheInstanceAsTheCimBindingDoes) {
  const Reply r = Send(WsmanEnvelope(kActionGet, std::string(kDmtf) + "QX_Disk", Selectors({{"Name", "C:\\"}}), ""));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("<wsa:Action>http://schemas.xmlsoap.org/ws/2004/09/transfer/GetResponse</wsa:Action>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<wsa:RelatesTo>uuid:req</wsa:RelatesTo>"), std::string::npos);
  EXPECT_NE(r.body.find("<p:QX_Disk xmlns:p=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/QX_Disk\""),
            std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<p:Name>C:\\</p:Name>"), std::string::npos);
  // The value is 4294967295, which a signed 32-bit reading would print as -1.
  EXPECT_NE(r.body.find("<p:Free>4294967295</p:Free>"), std::string::npos) << "uint32 read as signed";
  EXPECT_NE(r.body.find("<p:Size>10000000000</p:Size>"), std::string::npos);
  // An array is written as one element per entry, with no wrapper around them, and the markup
  // character in the second entry is escaped.
  EXPECT_NE(r.body.find("<p:Tags>a</p:Tags><p:Tags>b&lt;</p:Tags>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<p:Ready>true</p:Ready>"), std::string::npos);
  // The stored value ends in +060, an offset in minutes. It becomes +01:00, and the local time of
  // 10:15 stays as it is instead of being converted to UTC.
  EXPECT_NE(r.body.find("<p:Seen><cim:Datetime>2026-12-26T10:15:00.000000+01:00</cim:Datetime></p:Seen>"),
            std::string::npos) << r.body;
  // An embedded object names its class through xsi:type, and its properties take a prefix of their
  // own, because they belong to the namespace of QX_Part and not to that of QX_Disk.
  EXPECT_NE(r.body.find("xsi:type=\"e:QX_Part_Type\"><e:Label>inner</e:Label></p:Part>"), std::string::npos) << r.body;

  // The selector is spelled name while the key is Name, so this also shows that key names match
  // without regard to case.
  const Reply d = Send(WsmanEnvelope(kActionGet, std::string(kDmtf) + "QX_Disk", Selectors({{"name", "D:"}}), ""));
  ASSERT_EQ(d.status, 200u) << d.body;
  EXPECT_NE(d.body.find("<p:Size xsi:nil=\"true\"/>"), std::string::npos) << d.body;
  EXPECT_NE(d.body.find("<p:Tags xsi:nil=\"true\"/>"), std::string::npos) << "a NULL array is one nil element";

  // The key is a uint32 and the selector carries text, so the service has to convert "7" before it
  // can find the instance.
  const Reply slot = Send(WsmanEnvelope(kActionGet, std::string(kDmtf) + "QX_Slot", Selectors({{"Number", "7"}}), ""));
  ASSERT_EQ(slot.status, 200u) << slot.body;
  EXPECT_NE(slot.body.find("<p:Note>seven</p:Note>"), std::string::npos);
}

TEST_F(WsmanServiceTest, ResourceUrisInBothFormsAndTheNamespaceSelector) {
  // This form carries the namespace in its path, so no selector is needed. The reply uses the URI
  // just as the client wrote it for the namespace of the instance.
  const Reply wmi = Send(WsmanEnvelope(kActionGet, "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/QX_Other",
                                  Selectors({{"Id", "x"}}), ""));
  ASSERT_EQ(wmi.status, 200u) << wmi.body;
  EXPECT_NE(wmi.body.find("xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/QX_Other\""),
            std::string::npos);
  // QX_Other exists only in root/QXQ, so the lookup succeeds only if __cimnamespace chooses the
  // namespace and is not itself treated as a key of the class.
  const Reply selector = Send(WsmanEnvelope(kActionGet, std::string(kDmtf) + "QX_Other",
                                       Selectors({{"Id", "x"}, {"__cimnamespace", "root/QXQ"}}), ""));
  EXPECT_EQ(selector.status, 200u) << selector.body;
}

// Like the table of the decoder tests, but for whole replies: a label, the request to send and the
// subcode that the SOAP fault must carry. The subscription tests below use it too.
struct FaultCase {
  const char* name;
  std::string request;
  const char* subcode;
};

TEST_F(WsmanServiceTest, WrongRequestsGetTheirFault) {
  const std::string disk = std::string(kDmtf) + "QX_Disk";
  const FaultCase cases[] = {
      {"unknown class", WsmanEnvelope(kActionGet, std::string(kDmtf) + "QX_Nothing", Selectors({{"Name", "C:"}}), ""),
       "wsa:DestinationUnreachable"},
      {"unknown URI form", WsmanEnvelope(kActionGet, "http://example.org/QX_Disk", Selectors({{"Name", "C:"}}), ""),
       "wsa:DestinationUnreachable"},
      {"unknown namespace",
       WsmanEnvelope(kActionGet, disk, Selectors({{"Name", "C:"}, {"__cimnamespace", "root/Nowhere"}}), ""),
       "wsa:DestinationUnreachable"},
      {"no such instance", WsmanEnvelope(kActionGet, disk, Selectors({{"Name", "Z:"}}), ""), "wsa:DestinationUnreachable"},
      {"key missing", WsmanEnvelope(kActionGet, disk, "", ""), "wsman:InvalidSelectors"},
      {"not a key", WsmanEnvelope(kActionGet, disk, Selectors({{"Name", "C:\\"}, {"Free", "1"}}), ""),
       "wsman:InvalidSelectors"},
      {"numeric key not a number", WsmanEnvelope(kActionGet, std::string(kDmtf) + "QX_Slot",
                                            Selectors({{"Number", "7 OR 1=1"}}), ""),
       "wsman:InvalidSelectors"},
      {"a quote cannot end the key", WsmanEnvelope(kActionGet, disk, Selectors({{"Name", "x\",Name=\"C:\\"}}), ""),
       "wsa:DestinationUnreachable"},
      {"bad WQL", WsmanEnvelope(kActionEnumerate, disk, "",
                           Enumerate("<wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">"
                                     "SELECT FROM WHERE</wsman:Filter>")),
       "wsen:CannotProcessFilter"},
      {"unknown dialect", WsmanEnvelope(kActionEnumerate, disk, "",
                                   Enumerate("<wsman:Filter Dialect=\"http://example.org/cql\">x</wsman:Filter>")),
       "wsen:FilterDialectRequestedUnavailable"},
      {"selector filter on no property",
       WsmanEnvelope(kActionEnumerate, disk, "",
                Enumerate("<wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">" +
                          Selectors({{"Nope", "1"}}) + "</wsman:Filter>")),
       "wsen:CannotProcessFilter"},
      {"unknown context", WsmanEnvelope(kActionPull, disk, "",
                                   "<wsen:Pull><wsen:EnumerationContext>uuid:none</wsen:EnumerationContext></wsen:Pull>"),
       "wsen:InvalidEnumerationContext"},
      {"subscribing without being an administrator",
       WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/08/eventing/Subscribe", disk, "", ""), "wsman:AccessDenied"},
      {"changing without being an administrator",
       WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete", disk, Selectors({{"Name", "D:"}}), ""),
       "wsman:AccessDenied"},
  };
  for (const FaultCase& c : cases) {
    const Reply r = Send(c.request);
    // A fault travels with HTTP status 500 whatever its subcode, AccessDenied included, so a
    // client has to read the subcode to tell the cases apart.
    EXPECT_EQ(r.status, 500u) << c.name;
    EXPECT_NE(r.body.find("<s:Subcode><s:Value>" + std::string(c.subcode) + "</s:Value>"), std::string::npos)
        << c.name << ": " << r.body;
    EXPECT_NE(r.body.find("<wsa:RelatesTo>uuid:req</wsa:RelatesTo>"), std::string::npos) << c.name;
    // A reason may be built from an inner error message; this keeps the location of the repository
    // on disk out of what a client receives.
    EXPECT_EQ(r.body.find(root_.path()), std::string::npos) << c.name << " names an internal path";
  }
  // An administrator gets past the access check to what is not served.
  const Reply admin = Send(WsmanEnvelope("http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete", disk,
                                    Selectors({{"Name", "D:"}}), ""),
                           root_caller_);
  EXPECT_NE(admin.body.find("wsa:ActionNotSupported"), std::string::npos) << admin.body;
  // Reads the instance back, so a Delete that took effect in spite of its fault would be noticed.
  EXPECT_EQ(Send(WsmanEnvelope(kActionGet, disk, Selectors({{"Name", "D:"}}), "")).status, 200u) << "D: still there";
}

TEST_F(WsmanServiceTest, OptimizedEnumerationAndPullsReachTheEndOnce) {
  const std::string disk = std::string(kDmtf) + "QX_Disk";
  // Three disks exist, so a first answer of two leaves one for a Pull and the context has to stay
  // open.
  const Reply first = Send(WsmanEnvelope(kActionEnumerate, disk, "",
                                    Enumerate("<wsman:OptimizeEnumeration/><wsman:MaxElements>2</wsman:MaxElements>")));
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(Count(first.body, "<p:QX_Disk "), 2u);
  EXPECT_EQ(first.body.find("EndOfSequence"), std::string::npos);
  const std::string context = TextBetween(first.body, "<wsen:EnumerationContext>", "</");
  ASSERT_FALSE(context.empty());
  // Asks for five although one is left, so the answer must end with the sequence instead of
  // waiting for more.
  const std::string pull = "<wsen:Pull><wsen:EnumerationContext>" + context +
                           "</wsen:EnumerationContext><wsen:MaxElements>5</wsen:MaxElements></wsen:Pull>";
  // Another account cannot pull it.
  EXPECT_NE(Send(WsmanEnvelope(kActionPull, disk, "", pull), bob_).body.find("wsen:InvalidEnumerationContext"),
            std::string::npos);
  // The refused pull of the other account used the same context. That the last disk still arrives
  // here shows the refusal consumed nothing.
  const Reply last = Send(WsmanEnvelope(kActionPull, disk, "", pull));
  ASSERT_EQ(last.status, 200u) << last.body;
  EXPECT_EQ(Count(last.body, "<p:QX_Disk "), 1u);
  // Pull marks the end in the wsen namespace, whereas an optimized Enumerate, tested further down,
  // marks it in wsman. Reaching the end also closes the context, so pulling it again is a fault
  // and not an empty answer.
  EXPECT_NE(last.body.find("<wsen:EndOfSequence/>"), std::string::npos);
  EXPECT_EQ(service_->OpenContexts(), 0u);
  EXPECT_NE(Send(WsmanEnvelope(kActionPull, disk, "", pull)).body.find("wsen:InvalidEnumerationContext"), std::string::npos);

  // Everything in the first answer: no context is left open.
  const Reply all = Send(WsmanEnvelope(kActionEnumerate, disk, "",
                                  Enumerate("<wsman:OptimizeEnumeration/><wsman:MaxElements>10</wsman:MaxElements>")));
  EXPECT_EQ(Count(all.body, "<p:QX_Disk "), 3u);
  EXPECT_NE(all.body.find("<wsman:EndOfSequence/>"), std::string::npos);
  EXPECT_EQ(service_->OpenContexts(), 0u);
}

TEST_F(WsmanServiceTest, FiltersSelectTheInstances) {
  const std::string disk = std::string(kDmtf) + "QX_Disk";
  // Ten is more than the three disks, so whatever a filter selects arrives in one answer and can
  // be counted there.
  const std::string all = "<wsman:OptimizeEnumeration/><wsman:MaxElements>10</wsman:MaxElements>";
  // The resource is * in a namespace, so the class has to come from the FROM clause of the query.
  const Reply wql = Send(WsmanEnvelope(
      kActionEnumerate, "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/*", "",
      Enumerate(all + "<wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">"
                      "SELECT * FROM QX_Disk WHERE Free &lt; 100</wsman:Filter>")));
  ASSERT_EQ(wql.status, 200u) << wql.body;
  // D: with 70 and E: with 30 match. C: has 4294967295 and must not; compared as a signed number
  // it would be -1 and the count would be 3.
  EXPECT_EQ(Count(wql.body, "<p:QX_Disk "), 2u) << wql.body;
  EXPECT_NE(wql.body.find("<p:Name>E:</p:Name>"), std::string::npos);
  // A selector filter compares for equality, so Free 70 picks D: alone.
  const Reply selector = Send(WsmanEnvelope(
      kActionEnumerate, disk, "",
      Enumerate(all + "<wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">" +
                Selectors({{"Free", "70"}}) + "</wsman:Filter>")));
  ASSERT_EQ(selector.status, 200u) << selector.body;
  EXPECT_EQ(Count(selector.body, "<p:QX_Disk "), 1u);
  EXPECT_NE(selector.body.find("<p:Name>D:</p:Name>"), std::string::npos);
  // A quote in a selector value stays inside the literal.
  const Reply quoted = Send(WsmanEnvelope(
      kActionEnumerate, disk, "",
      Enumerate(all + "<wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">" +
                Selectors({{"Name", "x\" OR Name &lt;&gt; \""}}) + "</wsman:Filter>")));
  EXPECT_EQ(quoted.status, 200u) << quoted.body;
  // After XML decoding the value is x" OR Name <> ". If it were put into the query as it stands,
  // the condition would become true for all three disks; as one literal it matches none, and the
  // query still succeeds.
  EXPECT_EQ(Count(quoted.body, "<p:QX_Disk "), 0u) << quoted.body;
  // A backslash is part of the value, not an escape of what follows.
  const Reply backslash = Send(WsmanEnvelope(
      kActionEnumerate, disk, "",
      Enumerate(all + "<wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">" +
                Selectors({{"Name", "C:\\"}}) + "</wsman:Filter>")));
  ASSERT_EQ(backslash.status, 200u) << backslash.body;
  EXPECT_EQ(Count(backslash.body, "<p:QX_Disk "), 1u) << backslash.body;
}

TEST_F(WsmanServiceTest, ContextsExpireAreReleasedAndAreBoundedPerAccount) {
  const std::string disk = std::string(kDmtf) + "QX_Disk";
  // Without OptimizeEnumeration the answer carries no instances, so each call leaves a context
  // open. The returned context is empty when the request was refused.
  auto open = [&](const Caller& who) {
    const Reply r = Send(WsmanEnvelope(kActionEnumerate, disk, "", Enumerate("")), who);
    return std::make_pair(r, TextBetween(r.body, "<wsen:EnumerationContext>", "</"));
  };
  auto [r1, c1] = open(alice_);
  auto [r2, c2] = open(alice_);
  ASSERT_FALSE(c1.empty());
  ASSERT_FALSE(c2.empty());
  EXPECT_NE(open(alice_).first.body.find("wsman:QuotaLimit"), std::string::npos) << "a third for one account";
  EXPECT_EQ(open(bob_).first.status, 200u) << "the bound is per account";
  // Released: its slot is free again.
  const Reply released = Send(WsmanEnvelope(kActionRelease, disk, "",
                                       "<wsen:Release><wsen:EnumerationContext>" + c1 +
                                           "</wsen:EnumerationContext></wsen:Release>"));
  // The reply of Release matters less than what follows it: the same account was refused a moment
  // ago and can now open another context.
  EXPECT_EQ(released.status, 200u) << released.body;
  auto [r3, c3] = open(alice_);
  EXPECT_EQ(r3.status, 200u) << r3.body;
  // Left unpulled past its lifetime: gone, with a fault that says why.
  now_ += 61;
  const Reply expired = Send(WsmanEnvelope(kActionPull, disk, "",
                                      "<wsen:Pull><wsen:EnumerationContext>" + c2 +
                                          "</wsen:EnumerationContext></wsen:Pull>"));
  // The lifetime is 60 seconds and the clock has moved by 61. The subcode is the same as for an
  // unknown context, so the word in the reason is what tells the client that it came too late.
  EXPECT_NE(expired.body.find("wsen:InvalidEnumerationContext"), std::string::npos);
  EXPECT_NE(expired.body.find("expired"), std::string::npos) << expired.body;
  // Three contexts were open here: two of alice's and one of bob's. None was pulled in time, so
  // the count shows that expiry also removes contexts nobody asks for again.
  EXPECT_EQ(service_->OpenContexts(), 0u);
}

// Event subscriptions (administrators only, pull delivery).

constexpr char kAllOfCimv2[] = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/*";
constexpr char kWse[] = " xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\"";

constexpr char kPushMode[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/DeliveryModes/Push";

// Builds the body of a Subscribe. An empty expires, filter or notifyTo leaves the element out
// entirely, which is how tests ask for the default expiry or for push without a destination. The
// Delivery element is always written, with the pull mode unless another is given. Values go in as
// raw XML.
std::string SubscribeBody(const std::string& expires, const std::string& filter,
                          const std::string& mode = "http://schemas.dmtf.org/wbem/wsman/1/wsman/Pull",
                          const std::string& notifyTo = "") {
  std::string body = std::string("<wse:Subscribe") + kWse + "><wse:Delivery Mode=\"" + mode + "\">";
  if (!notifyTo.empty()) body += "<wse:NotifyTo><wsa:Address>" + notifyTo + "</wsa:Address></wse:NotifyTo>";
  body += "</wse:Delivery>";
  if (!expires.empty()) body += "<wse:Expires>" + expires + "</wse:Expires>";
  if (!filter.empty())
    body += "<wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">" + filter + "</wsman:Filter>";
  return body + "</wse:Subscribe>";
}

// Builds Renew, GetStatus and Unsubscribe, which differ only in their action and body element. The
// subscription is named by an identifier in the header, and inner is for what goes into the body,
// such as a new expiry.
std::string SubscriptionUse(const char* action, const std::string& id, const std::string& inner = "") {
  const std::string name = std::string(action).substr(std::string(action).rfind('/') + 1);
  return WsmanEnvelope(action, kAllOfCimv2, std::string("<wse:Identifier") + kWse + ">" + id + "</wse:Identifier>",
                  "<wse:" + name + kWse + ">" + inner + "</wse:" + name + ">");
}

// Sends no MaxTime, so a pull on an empty queue is answered at once with a TimedOut fault and does
// not wait for an event.
std::string PullOf(const std::string& context, int max) {
  return WsmanEnvelope(kActionPull, kAllOfCimv2, "",
                  "<wsen:Pull><wsen:EnumerationContext>" + context + "</wsen:EnumerationContext><wsen:MaxElements>" +
                      std::to_string(max) + "</wsen:MaxElements></wsen:Pull>");
}

// The Number of each QX_Slot in a reply, in order.
std::vector<int> Numbers(const std::string& body) {
  std::vector<int> out;
  // The tag is ten characters long, so the digits start at at + 10, and std::stoi stops at the
  // closing tag after them.
  for (size_t at = body.find("<p:Number>"); at != std::string::npos; at = body.find("<p:Number>", at + 1))
    out.push_back(std::stoi(body.substr(at + 10)));
  return out;
}

class WsmanEventsTest : public WsmanServiceTest {
 protected:
  // A new subscription of the administrator's; its identifier (also its enumeration context).
  std::string Subscribe(const std::string& expires = "PT1H", const Caller* who = nullptr) {
    // Checked with EXPECT and not ASSERT, because an ASSERT can only be used in a function
    // returning void. A failed Subscribe therefore yields an empty identifier that the calling
    // test has to notice.
    const Reply r = Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody(expires, "SELECT * FROM QX_Slot")),
                         who ? *who : root_caller_);
    EXPECT_EQ(r.status, 200u) << r.body;
    const std::string id = TextBetween(r.body, "<wse:Identifier>", "</");
    // For pull delivery one id does both jobs: pulls name it as their context, while Renew,
    // GetStatus and Unsubscribe name it as the identifier.
    EXPECT_EQ(TextBetween(r.body, "<wsen:EnumerationContext>", "</"), id);
    return id;
  }
  // Makes a real QX_Slot object through the COM client and hands it straight to the dispatch.
  // Nothing is written to the repository, and Number is set so that a reply shows which events
  // arrived and in what order.
  void Fire(int number) {
    com_ptr<IWbemLocator> locator;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.put_void()),
              S_OK);
    com_ptr<IWbemServices> services;
    // The WMI interfaces take BSTRs, which have to come from SysAllocString; the holder frees them
    // on an early return as well.
    unique_bstr ns(SysAllocString(u"root\\CIMv2"));
    ASSERT_EQ(locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put()), S_OK);
    com_ptr<IWbemClassObject> cls, event;
    unique_bstr name(SysAllocString(u"QX_Slot"));
    ASSERT_EQ(services->GetObject(name.get(), 0, nullptr, cls.put(), nullptr), S_OK);
    // The class object is only the template. The spawned instance is the event, and its Note stays
    // NULL because nothing sets it.
    ASSERT_EQ(cls->SpawnInstance(0, event.put()), S_OK);
    VARIANT value;
    // WMI passes a CIM uint32 as VT_I4. A variant of this type owns no memory, so it needs no
    // VariantClear.
    value.vt = VT_I4;
    value.lVal = number;
    ASSERT_EQ(event->Put(u"Number", 0, &value, 0), S_OK);
    dispatch_->Fire(event.get());
  }
  // An administrator like root_caller_ but with another user id, to tell apart what the role
  // allows from what ownership allows.
  Caller other_admin_{7, "account 'operator'", true};
};

TEST_F(WsmanEventsTest, APullSubscriptionReturnsEachEventOnceInOrder) {
  const std::string id = Subscribe();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(dispatch_->queries.size(), 1u);
  // The resource URI says root/cimv2, but the query reaches the dispatch with the namespace in WMI
  // form and spelled as it was declared.
  EXPECT_EQ(dispatch_->queries.begin()->second, u"root\\CIMv2:SELECT * FROM QX_Slot");
  EXPECT_NE(Send(PullOf(id, 5), root_caller_).body.find("wsman:TimedOut"), std::string::npos) << "nothing yet";
  for (int n : {1, 2, 3}) Fire(n);
  const Reply first = Send(PullOf(id, 2), root_caller_);
  ASSERT_EQ(first.status, 200u) << first.body;
  // Two were asked for and three were waiting, so event 3 stays queued and must come first in the
  // next Pull, ahead of event 4.
  EXPECT_EQ(Numbers(first.body), (std::vector<int>{1, 2}));
  EXPECT_EQ(TextBetween(first.body, "<wsen:EnumerationContext>", "</"), id) << "the context stays for more events";
  // The subscription was made on *, so each event has to carry the URI of its actual class for the
  // client to know what it received.
  EXPECT_NE(first.body.find("/wsman/1/wmi/root/cimv2/QX_Slot"), std::string::npos) << first.body;
  Fire(4);
  EXPECT_EQ(Numbers(Send(PullOf(id, 5), root_caller_).body), (std::vector<int>{3, 4}));
  EXPECT_NE(Send(PullOf(id, 5), root_caller_).body.find("wsman:TimedOut"), std::string::npos) << "each only once";
}

TEST_F(WsmanEventsTest, AFullQueueDropsTheOldestAndSaysHowMany) {
  const std::string id = Subscribe();
  for (int n = 1; n <= 5; ++n) Fire(n);
  const Reply r = Send(PullOf(id, 10), root_caller_);
  ASSERT_EQ(r.status, 200u) << r.body;
  // The queue holds three. Events 4 and 5 each push out the oldest one, 1 and then 2, and the
  // count of two is reported with the events that remain.
  EXPECT_EQ(Numbers(r.body), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(TextBetween(r.body, "<wsman:DroppedEvents Action=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/Event\">", "</"),
            "2");
  Fire(6);
  const Reply next = Send(PullOf(id, 10), root_caller_);
  EXPECT_EQ(Numbers(next.body), (std::vector<int>{6}));
  // Reporting the loss resets the count. If it were kept, a client would take the same two events
  // for new losses.
  EXPECT_EQ(next.body.find("DroppedEvents"), std::string::npos) << "counted once";
}

TEST_F(WsmanEventsTest, OnlyAdministratorsSubscribeAndOnlyTheirOwnSubscriptions) {
  const std::string id = Subscribe();
  // One of these bodies is malformed, yet it gets AccessDenied like the others: a caller without
  // the right learns nothing about whether the request was well formed.
  for (const std::string& request :
       {WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("PT1H", "SELECT * FROM QX_Slot")),
        WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", "<broken/>"), SubscriptionUse(kActionRenew, id),
        SubscriptionUse(kActionGetStatus, id), SubscriptionUse(kActionUnsubscribe, id)}) {
    const Reply r = Send(request, alice_);
    EXPECT_NE(r.body.find("wsman:AccessDenied"), std::string::npos) << r.body;
  }
  // Another administrator does not reach it either: not told apart from none.
  EXPECT_NE(Send(SubscriptionUse(kActionUnsubscribe, id), other_admin_).body.find("wsa:DestinationUnreachable"),
            std::string::npos);
  // A foreign subscription gets the same fault as an unknown context, both for another
  // administrator and for an ordinary account, so the answer does not reveal that the id exists.
  EXPECT_NE(Send(PullOf(id, 1), other_admin_).body.find("wsen:InvalidEnumerationContext"), std::string::npos);
  EXPECT_NE(Send(PullOf(id, 1), alice_).body.find("wsen:InvalidEnumerationContext"), std::string::npos);
  EXPECT_EQ(service_->OpenSubscriptions(), 1u) << "nothing changed";
  // The service and the dispatch are both asked, since a refused Unsubscribe could have ended the
  // delivery while the service still counted the subscription.
  EXPECT_EQ(dispatch_->open(), 1u);
  Fire(9);
  EXPECT_EQ(Numbers(Send(PullOf(id, 5), root_caller_).body), (std::vector<int>{9})) << "nothing taken by others";
}

TEST_F(WsmanEventsTest, WrongSubscriptionsGetTheirFaultAndStartNothing) {
  // The destination cases are all refused when subscribing, before an event exists. The wall clock
  // stands at 11:00:00Z, so the expiry of 10:59:59 lies one second in the past. Unparsable WQL and
  // the unknown class are refused by the dispatch and not by the service, so its errors must be
  // turned into faults as well. Renewing an unknown id has a subcode of its own, while asking for
  // its status does not.
  const FaultCase cases[] = {
      {"an unknown delivery mode",
       WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "",
                SubscribeBody("PT1H", "SELECT * FROM QX_Slot",
                              "http://schemas.dmtf.org/wbem/wsman/1/wsman/PushWithAck")),
       "wse:DeliveryModeRequestedUnavailable"},
      {"push without NotifyTo",
       WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("PT1H", "SELECT * FROM QX_Slot", kPushMode)),
       "wsman:EventDeliverToUnusable"},
      {"push to a file", WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "",
                                  SubscribeBody("PT1H", "SELECT * FROM QX_Slot", kPushMode, "file:///etc/passwd")),
       "wsman:EventDeliverToUnusable"},
      {"push to a URL without a host",
       WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("PT1H", "SELECT * FROM QX_Slot", kPushMode, "http:///x")),
       "wsman:EventDeliverToUnusable"},
      {"unparsable WQL", WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("PT1H", "SELECT FROM WHERE")),
       "wsen:CannotProcessFilter"},
      {"unknown event class",
       WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("PT1H", "SELECT * FROM QX_NoSuchEvent")),
       "wsen:CannotProcessFilter"},
      {"another dialect",
       WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "",
                std::string("<wse:Subscribe") + kWse +
                    "><wse:Delivery Mode=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/Pull\"/>"
                    "<wse:Filter Dialect=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">/x</wse:Filter>"
                    "</wse:Subscribe>"),
       "wse:FilteringRequestedUnavailable"},
      {"all classes without a filter", WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("PT1H", "")),
       "wsa:DestinationUnreachable"},
      {"a selector", WsmanEnvelope(kActionSubscribe, std::string(kDmtf) + "QX_Slot", Selectors({{"Number", "7"}}),
                              SubscribeBody("PT1H", "")),
       "wsman:InvalidSelectors"},
      {"zero expiry", WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("PT0S", "SELECT * FROM QX_Slot")),
       "wse:InvalidExpirationTime"},
      {"negative expiry", WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("-PT5S", "SELECT * FROM QX_Slot")),
       "wse:InvalidExpirationTime"},
      {"expiry not a time", WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("soon", "SELECT * FROM QX_Slot")),
       "wse:InvalidExpirationTime"},
      {"expiry in the past", WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "",
                                      SubscribeBody("2026-12-26T10:59:59Z", "SELECT * FROM QX_Slot")),
       "wse:InvalidExpirationTime"},
      {"renew of none", SubscriptionUse(kActionRenew, "uuid:none"), "wse:UnableToRenew"},
      {"status of none", SubscriptionUse(kActionGetStatus, "uuid:none"), "wsa:DestinationUnreachable"},
  };
  for (const FaultCase& c : cases) {
    const Reply r = Send(c.request, root_caller_);
    EXPECT_EQ(r.status, 500u) << c.name;
    EXPECT_NE(r.body.find("<s:Subcode><s:Value>" + std::string(c.subcode) + "</s:Value>"), std::string::npos)
        << c.name << ": " << r.body;
    EXPECT_NE(r.body.find("<wsa:RelatesTo>uuid:req</wsa:RelatesTo>"), std::string::npos) << c.name;
  }
  // Checked after the whole table: a case refused at a late step must not leave a subscription
  // counted or a sink registered.
  EXPECT_EQ(service_->OpenSubscriptions(), 0u);
  EXPECT_EQ(dispatch_->open(), 0u);
}

// What a client asks for and the duration it is granted. An empty granted value means the request
// must be refused.
struct ExpiryCase {
  const char* asked;
  const char* granted;
};

TEST_F(WsmanEventsTest, ExpiryIsGrantedWithinTheBound) {
  // Whatever form was asked for, the grant comes back as a duration in whole seconds: one and a
  // half hours is 3600 + 1800 = 5400. A date is measured against the wall clock, so 12:01 at
  // +01:00 is 11:01Z and 60 seconds away, and the quarter second in 11:00:30.25 is dropped. A
  // duration past the bound is cut to it, but a thirteenth month is refused.
  const ExpiryCase cases[] = {
      {"PT90S", "PT90S"},
      {"PT1H30M", "PT5400S"},
      {"PT0.5S", ""},                      // no whole second: invalid
      {"P1D", "PT7200S"},                  // past the bound: the bound
      {"", "PT7200S"},                     // none asked: the bound
      {"2026-12-26T11:01:00Z", "PT60S"},   // the wall clock stands at 11:00:00Z
      {"2026-12-26T12:01:00+01:00", "PT60S"},
      {"2026-12-26T11:00:30.25Z", "PT30S"},
      {"2026-13-01T00:00:00Z", ""},
  };
  for (const ExpiryCase& c : cases) {
    const Reply r = Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody(c.asked, "SELECT * FROM QX_Slot")),
                         root_caller_);
    if (*c.granted == 0) {
      EXPECT_NE(r.body.find("wse:InvalidExpirationTime"), std::string::npos) << c.asked << ": " << r.body;
      continue;
    }
    EXPECT_EQ(TextBetween(r.body, "<wse:Expires>", "</"), c.granted) << c.asked << ": " << r.body;
    const std::string id = TextBetween(r.body, "<wse:Identifier>", "</");
    // Each granted subscription is ended again, because the account may hold only two; without
    // this the third grant would run into the quota.
    EXPECT_EQ(Send(SubscriptionUse(kActionUnsubscribe, id), root_caller_).status, 200u) << c.asked;
  }
}

TEST_F(WsmanEventsTest, AnExpiredSubscriptionDeliversNothingMoreAndIsDropped) {
  const std::string id = Subscribe("PT10S");
  now_ += 4;
  // Four of the ten seconds have passed. GetStatus reports what is left and not what was granted.
  EXPECT_EQ(TextBetween(Send(SubscriptionUse(kActionGetStatus, id), root_caller_).body, "<wse:Expires>", "</"), "PT6S");
  // The renewed time counts from now and is not added to the remaining six seconds: renewed at
  // 1004 on the test clock, the subscription ends at 1034.
  const Reply renewed =
      Send(SubscriptionUse(kActionRenew, id, "<wse:Expires>PT30S</wse:Expires>"), root_caller_);
  EXPECT_EQ(TextBetween(renewed.body, "<wse:Expires>", "</"), "PT30S") << renewed.body;
  now_ += 29;
  Fire(1);
  EXPECT_EQ(Numbers(Send(PullOf(id, 5), root_caller_).body), (std::vector<int>{1})) << "renewed: still there";
  Fire(2);
  // The clock now stands at exactly 1034, which already counts as expired. Event 2 was queued a
  // second earlier and is lost with the subscription.
  now_ += 1;
  EXPECT_NE(Send(PullOf(id, 5), root_caller_).body.find("wsen:InvalidEnumerationContext"), std::string::npos);
  EXPECT_NE(Send(SubscriptionUse(kActionRenew, id), root_caller_).body.find("wse:UnableToRenew"), std::string::npos);
  EXPECT_EQ(service_->OpenSubscriptions(), 0u);
  EXPECT_EQ(dispatch_->open(), 0u) << "the service no longer delivers to it";
}

TEST_F(WsmanEventsTest, UnsubscribeEndsDeliveryAndFreesTheSlot) {
  // Two subscriptions fill the quota of the account, so the next request has to be refused.
  const std::string a = Subscribe(), b = Subscribe();
  const Reply third = Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "", SubscribeBody("PT1H", "SELECT * FROM QX_Slot")),
                           root_caller_);
  EXPECT_NE(third.body.find("wsman:QuotaLimit"), std::string::npos) << third.body;
  EXPECT_EQ(dispatch_->open(), 2u) << "the refused one started nothing";
  EXPECT_FALSE(Subscribe("PT1H", &other_admin_).empty()) << "the bound is per account";
  const Reply gone = Send(SubscriptionUse(kActionUnsubscribe, a), root_caller_);
  EXPECT_EQ(gone.status, 200u) << gone.body;
  EXPECT_NE(gone.body.find("UnsubscribeResponse"), std::string::npos);
  // Three were open, the second administrator's among them, and one has ended, so two remain.
  EXPECT_EQ(dispatch_->open(), 2u);
  EXPECT_NE(Send(PullOf(a, 1), root_caller_).body.find("wsen:InvalidEnumerationContext"), std::string::npos);
  EXPECT_NE(Send(SubscriptionUse(kActionUnsubscribe, a), root_caller_).body.find("wsa:DestinationUnreachable"),
            std::string::npos)
      << "only once";
  EXPECT_FALSE(Subscribe().empty()) << "its slot is free again";
  EXPECT_FALSE(b.empty());
}

TEST_F(WsmanEventsTest, PushDeliversEachEventOnceInOrderAndRetriesUntilTaken) {
  qxtesting::HttpReceiver listener;
  listener.AnswerWith(503);  // refuses at first: the events wait, in order
  // The listener already refuses when the subscription is made, and the subscription is granted
  // all the same: its answer is not asked for until there is an event.
  const Reply r = Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "",
                                SubscribeBody("PT1H", "SELECT * FROM QX_Slot", kPushMode, listener.url() + "/events")),
                       root_caller_);
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = TextBetween(r.body, "<wse:Identifier>", "</");
  // A push subscription gives the client no context, and the line after this shows that its
  // identifier cannot be used as one.
  EXPECT_EQ(r.body.find("EnumerationContext"), std::string::npos) << "not pulled";
  EXPECT_NE(Send(PullOf(id, 1), root_caller_).body.find("wsen:InvalidEnumerationContext"), std::string::npos);
  for (int n : {1, 2, 3}) Fire(n);
  ASSERT_TRUE(listener.WaitUntil([](const auto& got) { return got.size() >= 3; })) << "retried";
  // While refused, the first event is tried again; the later ones wait behind it.
  const std::vector<qxtesting::HttpRequest> refused = listener.requests();
  // Three events were waiting, yet each of the first three requests carries event 1. A sender that
  // went on to the next event after a refusal would break the order.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Numbers(refused[i].body), (std::vector<int>{1})) << "try " << i;
  listener.AnswerWith(200);
  ASSERT_TRUE(listener.WaitUntil([](const auto& got) { return Numbers(got.back().body) == std::vector<int>{3}; }));
  // Each refused POST was the first event again; once taken, the next, in order.
  std::vector<int> delivered;
  for (const qxtesting::HttpRequest& request : listener.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/events");
    EXPECT_NE(request.body.find("<wsa:Action>http://schemas.dmtf.org/wbem/wsman/1/wsman/Event</wsa:Action>"),
              std::string::npos);
    EXPECT_NE(request.body.find("<wse:Identifier>" + id + "</wse:Identifier>"), std::string::npos);
    const std::vector<int> numbers = Numbers(request.body);
    ASSERT_EQ(numbers.size(), 1u) << request.body;
    // Repeats of the same number are folded together, so requests for 1, 1, 1, 2, 3 become 1, 2,
    // 3. A skipped event or a step back to an earlier one would still show.
    if (delivered.empty() || delivered.back() != numbers[0]) delivered.push_back(numbers[0]);
  }
  EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3}));
  const size_t before = listener.requests().size();
  EXPECT_EQ(Send(SubscriptionUse(kActionUnsubscribe, id), root_caller_).status, 200u);  // joins its sender
  EXPECT_EQ(dispatch_->open(), 0u);
  // Unsubscribe returns after the sender thread has ended, so the two counts can be compared
  // without waiting.
  EXPECT_EQ(listener.requests().size(), before) << "nothing after the last event";
}

TEST_F(WsmanEventsTest, AnExpiredPushSubscriptionSendsNothingMore) {
  qxtesting::HttpReceiver listener;
  // Refusing keeps event 1 pending, so the sender still has work to do when the subscription
  // expires.
  listener.AnswerWith(503);
  const Reply r = Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "",
                                SubscribeBody("PT10S", "SELECT * FROM QX_Slot", kPushMode, listener.url())),
                       root_caller_);
  ASSERT_EQ(r.status, 200u) << r.body;
  Fire(1);
  // Waits for a first attempt, so that the sender is known to be running before the clock moves.
  ASSERT_TRUE(listener.WaitUntil([](const auto& got) { return !got.empty(); }));
  now_ += 10;  // expired, though no request has dropped it yet
  listener.AnswerWith(200);
  // The listener would accept now and the sink is still registered, so only the expiry keeps this
  // event from being sent.
  Fire(2);
  EXPECT_EQ(service_->OpenSubscriptions(), 0u);  // drops it and ends its sender
  EXPECT_EQ(dispatch_->open(), 0u);
  // Retries of event 1 may have come in before the expiry, so their number is left open; what may
  // not appear is event 2.
  for (const qxtesting::HttpRequest& request : listener.requests())
    EXPECT_EQ(Numbers(request.body), (std::vector<int>{1})) << "nothing collected after the expiry";
}

TEST_F(WsmanEventsTest, AnUnreachableListenerHoldsNothingUp) {
  // A free port has nobody listening on it, so a connection is refused at once and the test
  // depends on no other host.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(qxtesting::FreeLoopbackPort()) + "/events";
  const Reply r = Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, "",
                                SubscribeBody("PT1H", "SELECT * FROM QX_Slot", kPushMode, nowhere)),
                       root_caller_);
  // Subscribing succeeds although nobody listens: the destination is checked for its form, not for
  // whether it answers.
  ASSERT_EQ(r.status, 200u) << r.body;
  for (int n = 1; n <= 5; ++n) Fire(n);  // more than the buffer holds, while nobody takes them
  const std::string id = TextBetween(r.body, "<wse:Identifier>", "</");
  // Unsubscribe has to end a sender that is still retrying. If it waited for the events to be
  // taken, this call would not return.
  EXPECT_EQ(Send(SubscriptionUse(kActionUnsubscribe, id), root_caller_).status, 200u);
  EXPECT_EQ(service_->OpenSubscriptions(), 0u);
}

TEST_F(WsmanEventsTest, SubscriptionsStillOpenEndWithTheService) {
  Subscribe();
  Subscribe("PT1H", &other_admin_);
  ASSERT_EQ(dispatch_->open(), 2u);
  // Destroys the service while subscriptions are open. The dispatch is shared with the fixture, so
  // it can still be asked afterwards, and the second reset in TearDown finds nothing to do.
  service_.reset();
  EXPECT_EQ(dispatch_->open(), 0u);
}

// Durable subscriptions kept in a file of the test's machine root; a "restart" is a new
// service on the same file (steady clock anew, wall clock on).
class WsmanDurableTest : public WsmanEventsTest {
 protected:
  // The base class has already built a service without a file; it is replaced by one that knows
  // the file. The options are copied in and not moved, because each restart builds another service
  // from them.
  void SetUp() override {
    WsmanEventsTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the code
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    file_ = root_.path() + "/subscriptions.json";
    options_.durableFile = file_;
    options_.isAdministrator = [](uid_t) { return true; };  // the test's callers are not this machine's accounts
    service_ = std::make_unique<Service>(options_);
  }
  // A durable subscription of `who`; its identifier.
  std::string SubscribeDurable(const std::string& expires, const Caller& who, const std::string& notifyTo = "") {
    const Reply r = Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, kDurable,
                                       notifyTo.empty() ? SubscribeBody(expires, "SELECT * FROM QX_Slot")
                                                        : SubscribeBody(expires, "SELECT * FROM QX_Slot", kPushMode, notifyTo)),
                         who);
    EXPECT_EQ(r.status, 200u) << r.body;
    return TextBetween(r.body, "<wse:Identifier>", "</");
  }
  // Plays a stop and a start of the process. The old service goes first, so that two never share
  // the file, then both clocks are set, and then the new one reads the file. Constructing a
  // service resumes nothing by itself; RestoreDurable does that and says how many came back.
  Service::Restored Restart(long wallSeconds) {
    service_.reset();
    EXPECT_EQ(dispatch_->open(), 0u) << "nothing listens between the runs";
    wall_ += wallSeconds;
    now_ = 5;  // another process: its steady clock has nothing to do with the last one's
    service_ = std::make_unique<Service>(options_);
    auto restored = service_->RestoreDurable();
    EXPECT_TRUE(restored.ok()) << restored.error().message;
    return restored.ok() ? *restored : Service::Restored{};
  }
  // Gives what GetStatus reports as the time left, such as PT3000S, or an empty string when the
  // answer is a fault.
  std::string TimeLeft(const std::string& id, const Caller& who) {
    return TextBetween(Send(SubscriptionUse(kActionGetStatus, id), who).body, "<wse:Expires>", "</");
  }
  static constexpr char kDurable[] = "<wsman:OptionSet><wsman:Option Name=\"Durable\">true</wsman:Option></wsman:OptionSet>";
  std::string file_;
};

TEST_F(WsmanDurableTest, ADurableSubscriptionIsBackAfterARestartAsItsOwnersWithTheTimeLeft) {
  const std::string id = SubscribeDurable("PT1H", root_caller_);
  Subscribe();  // not durable: ends with the service
  struct stat st{};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask leaves the permission bits, so this demands reading and writing for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "push addresses and filters are the administrators' only";
  const Service::Restored restored = Restart(600);
  // Two subscriptions were open before the restart; the one without the Durable option is not in
  // the file.
  EXPECT_EQ(restored.resumed, 1u);
  EXPECT_TRUE(restored.problems.empty());
  EXPECT_EQ(dispatch_->open(), 1u);
  // The first run's queries are still recorded, so the newest entry is the one that the restore
  // made.
  EXPECT_EQ(dispatch_->queries.rbegin()->second, u"root\\CIMv2:SELECT * FROM QX_Slot");
  // An hour less the 600 seconds between the runs. The steady clock was set to 5 meanwhile, so the
  // time left can only have come from the wall clock.
  EXPECT_EQ(TimeLeft(id, root_caller_), "PT3000S");
  EXPECT_NE(Send(SubscriptionUse(kActionGetStatus, id), other_admin_).body.find("wsa:DestinationUnreachable"),
            std::string::npos)
      << "still only its owner's";
  Fire(5);
  EXPECT_EQ(Numbers(Send(PullOf(id, 5), root_caller_).body), (std::vector<int>{5}));
  // Checks that restoring leaves the entry in the file, since an entry used up by the first
  // restart would be missing at the second.
  EXPECT_EQ(Restart(0).resumed, 1u) << "and again after the next restart";
}

TEST_F(WsmanDurableTest, UnsubscribedAndExpiredOnesAreNotBackAndRenewalIsKept) {
  const std::string gone = SubscribeDurable("PT1H", root_caller_);
  // Ten seconds, far shorter than the restart below takes, and left unrenewed. The next one starts
  // just as short and is kept alive by its renewal alone.
  const std::string shortLived = SubscribeDurable("PT10S", root_caller_);
  const std::string renewed = SubscribeDurable("PT10S", other_admin_);
  EXPECT_EQ(Send(SubscriptionUse(kActionUnsubscribe, gone), root_caller_).status, 200u);
  EXPECT_EQ(TextBetween(Send(SubscriptionUse(kActionRenew, renewed, "<wse:Expires>PT1H</wse:Expires>"), other_admin_).body,
                        "<wse:Expires>", "</"),
            "PT3600S");
  // Read while the service still runs, so the change must have been written by the Unsubscribe
  // itself and not when the service ended.
  std::ifstream in(file_);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept.find(gone), std::string::npos) << "unsubscribed: gone from the file at once";
  const Service::Restored restored = Restart(100);  // the short one expired while the service was down
  // Of the three, one was unsubscribed and is not counted at all, one ran out during the 100
  // seconds, and one was renewed to an hour and has 3500 seconds left.
  EXPECT_EQ(restored.resumed, 1u);
  EXPECT_EQ(restored.expired, 1u);
  EXPECT_EQ(TimeLeft(renewed, other_admin_), "PT3500S");
  for (const std::string& id : {gone, shortLived})
    EXPECT_NE(Send(SubscriptionUse(kActionGetStatus, id), root_caller_).body.find("wsa:DestinationUnreachable"),
              std::string::npos);
  // Expired while running: dropped from the file at the next request that looks.
  now_ += 3600;
  EXPECT_EQ(service_->OpenSubscriptions(), 0u);
  const Service::Restored after = Restart(0);
  // Only the steady clock moved past the expiry; by the wall clock the entry would still have 3500
  // seconds. That nothing is resumed or counted as expired shows that it was removed from the
  // file.
  EXPECT_EQ(after.resumed + after.expired, 0u) << "nothing kept";
}

TEST_F(WsmanDurableTest, ASubscriptionOfAnAccountNoLongerAnAdministratorIsNotResumed) {
  const std::string demoted = SubscribeDurable("PT1H", other_admin_);
  const std::string kept = SubscribeDurable("PT1H", root_caller_);
  // Takes the role from one account between the runs. The callers in this test still claim to be
  // administrators, so the refusal has to come from asking again at the restore.
  options_.isAdministrator = [&](uid_t uid) { return uid != other_admin_.uid; };
  const Service::Restored restored = Restart(60);
  EXPECT_EQ(restored.resumed, 1u);
  // The subscription is reported with a reason and does not stop the others from being resumed.
  ASSERT_EQ(restored.problems.size(), 1u);
  EXPECT_NE(restored.problems[0].find("no longer an administrator"), std::string::npos) << restored.problems[0];
  EXPECT_EQ(dispatch_->open(), 1u);
  EXPECT_EQ(TimeLeft(kept, root_caller_), "PT3540S");
  EXPECT_NE(Send(SubscriptionUse(kActionGetStatus, demoted), other_admin_).body.find("wsa:DestinationUnreachable"),
            std::string::npos);
}

TEST_F(WsmanDurableTest, APushSubscriptionResumesDeliveryUnderItsIdentifier) {
  qxtesting::HttpReceiver listener;
  const std::string id = SubscribeDurable("PT1H", root_caller_, listener.url() + "/events");
  Fire(1);
  // Event 1 has been received before the restart, so the second request must be event 2 and not
  // the first one again.
  ASSERT_TRUE(listener.WaitUntil([](const auto& got) { return got.size() == 1; }));
  EXPECT_EQ(Restart(60).resumed, 1u);
  Fire(2);
  ASSERT_TRUE(listener.WaitUntil([](const auto& got) { return got.size() == 2; }));
  const std::vector<qxtesting::HttpRequest> got = listener.requests();
  EXPECT_EQ(Numbers(got[1].body), (std::vector<int>{2}));
  EXPECT_EQ(got[1].path, "/events");
  // The listener tells subscriptions apart by this identifier, so it has to be the one granted
  // before the restart.
  EXPECT_NE(got[1].body.find("<wse:Identifier>" + id + "</wse:Identifier>"), std::string::npos) << got[1].body;
}

TEST_F(WsmanDurableTest, WhatCannotBeKeptIsRefusedAndADamagedFileIsLeftAlone) {
  const std::string subscribe = SubscribeBody("PT1H", "SELECT * FROM QX_Slot");
  // Both are refused for an option, for different reasons: the first has a value that is neither
  // true nor false, the second demands compliance with an option the service does not support. The
  // same Heartbeat without MustComply is accepted further down.
  const FaultCase cases[] = {
      {"Durable neither true nor false",
       WsmanEnvelope(kActionSubscribe, kAllOfCimv2,
                     "<wsman:OptionSet><wsman:Option Name=\"Durable\">maybe</wsman:Option></wsman:OptionSet>", subscribe),
       "wsman:InvalidOptions"},
      {"an option that must be complied with",
       WsmanEnvelope(kActionSubscribe, kAllOfCimv2,
                     "<wsman:OptionSet><wsman:Option Name=\"Heartbeat\" MustComply=\"true\">1</wsman:Option>"
                     "</wsman:OptionSet>",
                     subscribe),
       "wsman:InvalidOptions"},
  };
  for (const FaultCase& c : cases) {
    const Reply r = Send(c.request, root_caller_);
    EXPECT_NE(r.body.find("<s:Value>" + std::string(c.subcode) + "</s:Value>"), std::string::npos) << c.name << r.body;
  }
  // A hint it does without is no reason to refuse.
  EXPECT_EQ(Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2,
                               "<wsman:OptionSet><wsman:Option Name=\"Heartbeat\">1</wsman:Option></wsman:OptionSet>",
                               subscribe),
                 root_caller_)
                .status,
            200u);
  // A file that cannot be written: the subscription is refused, not granted as if durable.
  options_.durableFile = root_.path() + "/no/such/folder/subscriptions.json";
  service_ = std::make_unique<Service>(options_);
  // Counted after the new service has replaced the old one, whose open subscription ended with it,
  // so the comparison below sees the effect of this request alone.
  const size_t open = dispatch_->open();
  const Reply unkept = Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, kDurable, subscribe), root_caller_);
  // The client asked for something that outlives a restart, so failing to write the file has to
  // fail the whole request.
  EXPECT_NE(unkept.body.find("wsman:InternalError"), std::string::npos) << unkept.body;
  EXPECT_EQ(unkept.body.find(root_.path()), std::string::npos) << "no internal path";
  EXPECT_EQ(dispatch_->open(), open) << "nothing started";
  // Without a file, none is granted.
  options_.durableFile.clear();
  service_ = std::make_unique<Service>(options_);
  // An empty file name means durable subscriptions are switched off, and that is a different fault
  // from a file that could not be written.
  EXPECT_NE(Send(WsmanEnvelope(kActionSubscribe, kAllOfCimv2, kDurable, subscribe), root_caller_)
                .body.find("wsman:UnsupportedFeature"),
            std::string::npos);
  // A damaged file stops the restore with its name and stays as it was.
  std::ofstream(file_) << "{\"version\": 1, \"subscriptions\": [{\"id\": 3}]}";
  options_.durableFile = file_;
  service_ = std::make_unique<Service>(options_);
  // The text is well-formed JSON, but the entry has a number where an identifier belongs and lacks
  // the rest, so a parser alone would not catch it.
  auto restored = service_->RestoreDurable();
  ASSERT_FALSE(restored.ok());
  // This message names the file, unlike the fault a client gets above, which must not contain the
  // path.
  EXPECT_NE(restored.error().message.find(file_), std::string::npos) << restored.error().message;
  std::ifstream in(file_);
  // The content is compared byte for byte: a service that wrote an empty list over a file it could
  // not read would lose the subscriptions in it.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "{\"version\": 1, \"subscriptions\": [{\"id\": 3}]}");
}

// A Pull with MaxTime waits for the subscription's next event: the service tells when one
// starts waiting, and the bound on a wait is far beyond the test, so a pull that was not woken
// would hold the test up instead of passing.
class WsmanLongPullTest : public WsmanEventsTest {
 protected:
  // Replaces the service with one that allows a single waiting pull and reports through pullWaits
  // when a wait begins. That report lets a test act while a pull is waiting, without sleeping and
  // hoping.
  void SetUp() override {
    WsmanEventsTest::SetUp();
    if (HasFatalFailure()) return;
    options_.pullWaitMax = std::chrono::hours(1);
    options_.waitingPullsMax = 1;
    options_.pullWaits = [this] {
      // The callback comes from the thread that pulls, while the test thread waits on the same
      // counter, so both go through the mutex.
      std::lock_guard lock(mutex_);
      ++waiting_;
      changed_.notify_all();
    };
    service_ = std::make_unique<Service>(options_);
  }
  // MaxTime is what makes this pull wait when the queue is empty; PullOf leaves it out and is
  // answered at once.
  std::string LongPull(const std::string& id, const std::string& maxTime = "PT60S") {
    return WsmanEnvelope(kActionPull, kAllOfCimv2, "",
                         "<wsen:Pull><wsen:EnumerationContext>" + id + "</wsen:EnumerationContext><wsen:MaxTime>" +
                             maxTime + "</wsen:MaxTime><wsen:MaxElements>5</wsen:MaxElements></wsen:Pull>");
  }
  // A long Pull of `id` on a thread of its own, its reply in `out` once joined; returns once it waits.
  std::thread WaitingPull(const std::string& id, Reply& out) {
    // The id is copied into the thread, but the reply is written through a reference. The caller
    // has to keep that object alive and join before reading it.
    std::thread puller([this, id, &out] { out = Send(LongPull(id), root_caller_); });
    std::unique_lock lock(mutex_);
    // The predicate covers a wait that began before this line was reached, when the notification
    // has already gone by. The counter does not go down again, so this serves one waiting pull in
    // each test.
    changed_.wait(lock, [&] { return waiting_ >= 1; });
    return puller;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
};

TEST_F(WsmanLongPullTest, AWaitingPullIsAnsweredByTheNextEventAndTheWaitsAreBounded) {
  const std::string id = Subscribe();
  Reply woken;
  std::thread puller = WaitingPull(id, woken);
  // One waits already: another pull does not, and answers at once.
  EXPECT_NE(Send(LongPull(id), root_caller_).body.find("wsman:TimedOut"), std::string::npos);
  // Up to here the first pull has nothing to return. This event wakes it, and the join then
  // returns long before its 60 seconds are over.
  Fire(7);
  puller.join();
  EXPECT_EQ(Numbers(woken.body), (std::vector<int>{7})) << woken.body;
  // MaxTime has to be a duration: the date in this list would do as an expiry for Subscribe but is
  // refused here.
  for (const char* wrong : {"soon", "2026-12-26T12:00:00Z", "PTXS"})
    EXPECT_NE(Send(LongPull(id, wrong), root_caller_).body.find("wsman:SchemaValidationError"), std::string::npos)
        << wrong;
  // Half a second has no whole second in it and counts as zero. Here that means answering at once,
  // whereas an expiry of PT0.5S is refused.
  EXPECT_NE(Send(LongPull(id, "PT0.5S"), root_caller_).body.find("wsman:TimedOut"), std::string::npos)
      << "under a second: no wait";
}

TEST_F(WsmanLongPullTest, UnsubscribeEndsAWaitingPull) {
  const std::string id = Subscribe();
  Reply ended;
  std::thread puller = WaitingPull(id, ended);
  // Has to succeed while the other thread is inside its Pull, so the wait must not hold a lock
  // that Unsubscribe needs.
  EXPECT_EQ(Send(SubscriptionUse(kActionUnsubscribe, id), root_caller_).status, 200u);
  puller.join();
  // The waiting client is told that its context is gone and not that the time ran out, so it knows
  // that pulling again is of no use.
  EXPECT_NE(ended.body.find("wsen:InvalidEnumerationContext"), std::string::npos) << ended.body;
}

}  // namespace
}  // namespace endpoints::wsman
