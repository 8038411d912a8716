// The WS-Management operations against a real service on a machine root of the test's own:
// instances as the CIM binding writes them, selectors that select and cannot inject, the
// filter dialects, enumeration contexts (their owner, expiry and bound per account) and the
// faults for each wrong request.
#include <gtest/gtest.h>

#include <objbase.h>

#include <atomic>
#include <string>

#include "endpoints/wsman/service.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/service/service.h"

namespace endpoints::wsman {
namespace {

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

constexpr char kDmtf[] = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/";

std::string Envelope(const std::string& action, const std::string& uri, const std::string& header,
                     const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:wsman=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
         "xmlns:wsen=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\"><s:Header><wsa:Action>" +
         action + "</wsa:Action><wsa:MessageID>uuid:req</wsa:MessageID><wsman:ResourceURI>" + uri +
         "</wsman:ResourceURI>" + header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string Selectors(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "<wsman:SelectorSet>";
  for (const auto& [name, value] : pairs) out += "<wsman:Selector Name=\"" + name + "\">" + value + "</wsman:Selector>";
  return out + "</wsman:SelectorSet>";
}

std::string Enumerate(const std::string& inner) { return "<wsen:Enumerate>" + inner + "</wsen:Enumerate>"; }

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t end = text.find(close, start + open.size());
  return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class WsmanServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_TRUE(com_);
    auto repo = wbem::Repository::ForMachine();
    ASSERT_TRUE(repo) << repo.error().message;
    wbem::MofLoadResult loaded = wbem::CompileMofText(kSchema, "wsman.mof", **repo);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
    auto started = wbem::ScopedService::Start();
    ASSERT_TRUE(started) << started.error().message;
    running_ = std::move(*started);
    ServiceOptions options;
    options.productVersion = "9.9";
    options.contextLifetime = std::chrono::seconds(60);
    options.contextsPerAccount = 2;
    options.now = [this] { return Clock::time_point(std::chrono::seconds(now_.load())); };
    service_ = std::make_unique<Service>(std::move(options));
  }
  void TearDown() override {
    service_.reset();
    running_.reset();
    if (com_) CoUninitialize();
  }
  Reply Send(const std::string& text, const Caller& caller) { return service_->Handle(text, caller); }
  Reply Send(const std::string& text) { return Send(text, alice_); }

  qxtesting::ScopedMachineRoot root_;
  bool com_ = false;
  std::unique_ptr<wbem::ScopedService> running_;
  std::unique_ptr<Service> service_;
  std::atomic<long> now_{1000};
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
  EXPECT_EQ(Between(r.body, "<wsmid:ProtocolVersion>", "</"), "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd");
  EXPECT_EQ(Between(r.body, "<wsmid:ProductVendor>", "</"), "wmihost");
  EXPECT_EQ(Between(r.body, "<wsmid:ProductVersion>", "</"), "9.9");
}

TEST_F(WsmanServiceTest, GetWritesTheInstanceAsTheCimBindingDoes) {
  const Reply r = Send(Envelope(kActionGet, std::string(kDmtf) + "QX_Disk", Selectors({{"Name", "C:\\"}}), ""));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("<wsa:Action>http://schemas.xmlsoap.org/ws/2004/09/transfer/GetResponse</wsa:Action>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<wsa:RelatesTo>uuid:req</wsa:RelatesTo>"), std::string::npos);
  EXPECT_NE(r.body.find("<p:QX_Disk xmlns:p=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/QX_Disk\""),
            std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<p:Name>C:\\</p:Name>"), std::string::npos);
  EXPECT_NE(r.body.find("<p:Free>4294967295</p:Free>"), std::string::npos) << "uint32 read as signed";
  EXPECT_NE(r.body.find("<p:Size>10000000000</p:Size>"), std::string::npos);
  EXPECT_NE(r.body.find("<p:Tags>a</p:Tags><p:Tags>b&lt;</p:Tags>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<p:Ready>true</p:Ready>"), std::string::npos);
  EXPECT_NE(r.body.find("<p:Seen><cim:Datetime>2026-12-26T10:15:00.000000+01:00</cim:Datetime></p:Seen>"),
            std::string::npos) << r.body;
  EXPECT_NE(r.body.find("xsi:type=\"e:QX_Part_Type\"><e:Label>inner</e:Label></p:Part>"), std::string::npos) << r.body;

  const Reply d = Send(Envelope(kActionGet, std::string(kDmtf) + "QX_Disk", Selectors({{"name", "D:"}}), ""));
  ASSERT_EQ(d.status, 200u) << d.body;
  EXPECT_NE(d.body.find("<p:Size xsi:nil=\"true\"/>"), std::string::npos) << d.body;
  EXPECT_NE(d.body.find("<p:Tags xsi:nil=\"true\"/>"), std::string::npos) << "a NULL array is one nil element";

  const Reply slot = Send(Envelope(kActionGet, std::string(kDmtf) + "QX_Slot", Selectors({{"Number", "7"}}), ""));
  ASSERT_EQ(slot.status, 200u) << slot.body;
  EXPECT_NE(slot.body.find("<p:Note>seven</p:Note>"), std::string::npos);
}

TEST_F(WsmanServiceTest, ResourceUrisInBothFormsAndTheNamespaceSelector) {
  const Reply wmi = Send(Envelope(kActionGet, "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/QX_Other",
                                  Selectors({{"Id", "x"}}), ""));
  ASSERT_EQ(wmi.status, 200u) << wmi.body;
  EXPECT_NE(wmi.body.find("xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wmi/root/QXQ/QX_Other\""),
            std::string::npos);
  const Reply selector = Send(Envelope(kActionGet, std::string(kDmtf) + "QX_Other",
                                       Selectors({{"Id", "x"}, {"__cimnamespace", "root/QXQ"}}), ""));
  EXPECT_EQ(selector.status, 200u) << selector.body;
}

struct FaultCase {
  const char* name;
  std::string request;
  const char* subcode;
};

TEST_F(WsmanServiceTest, WrongRequestsGetTheirFault) {
  const std::string disk = std::string(kDmtf) + "QX_Disk";
  const FaultCase cases[] = {
      {"unknown class", Envelope(kActionGet, std::string(kDmtf) + "QX_Nothing", Selectors({{"Name", "C:"}}), ""),
       "wsa:DestinationUnreachable"},
      {"unknown URI form", Envelope(kActionGet, "http://example.org/QX_Disk", Selectors({{"Name", "C:"}}), ""),
       "wsa:DestinationUnreachable"},
      {"unknown namespace",
       Envelope(kActionGet, disk, Selectors({{"Name", "C:"}, {"__cimnamespace", "root/Nowhere"}}), ""),
       "wsa:DestinationUnreachable"},
      {"no such instance", Envelope(kActionGet, disk, Selectors({{"Name", "Z:"}}), ""), "wsa:DestinationUnreachable"},
      {"key missing", Envelope(kActionGet, disk, "", ""), "wsman:InvalidSelectors"},
      {"not a key", Envelope(kActionGet, disk, Selectors({{"Name", "C:\\"}, {"Free", "1"}}), ""),
       "wsman:InvalidSelectors"},
      {"numeric key not a number", Envelope(kActionGet, std::string(kDmtf) + "QX_Slot",
                                            Selectors({{"Number", "7 OR 1=1"}}), ""),
       "wsman:InvalidSelectors"},
      {"a quote cannot end the key", Envelope(kActionGet, disk, Selectors({{"Name", "x\",Name=\"C:\\"}}), ""),
       "wsa:DestinationUnreachable"},
      {"bad WQL", Envelope(kActionEnumerate, disk, "",
                           Enumerate("<wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">"
                                     "SELECT FROM WHERE</wsman:Filter>")),
       "wsen:CannotProcessFilter"},
      {"unknown dialect", Envelope(kActionEnumerate, disk, "",
                                   Enumerate("<wsman:Filter Dialect=\"http://example.org/cql\">x</wsman:Filter>")),
       "wsen:FilterDialectRequestedUnavailable"},
      {"selector filter on no property",
       Envelope(kActionEnumerate, disk, "",
                Enumerate("<wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">" +
                          Selectors({{"Nope", "1"}}) + "</wsman:Filter>")),
       "wsen:CannotProcessFilter"},
      {"unknown context", Envelope(kActionPull, disk, "",
                                   "<wsen:Pull><wsen:EnumerationContext>uuid:none</wsen:EnumerationContext></wsen:Pull>"),
       "wsen:InvalidEnumerationContext"},
      {"subscribing without being an administrator",
       Envelope("http://schemas.xmlsoap.org/ws/2004/08/eventing/Subscribe", disk, "", ""), "wsman:AccessDenied"},
      {"changing without being an administrator",
       Envelope("http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete", disk, Selectors({{"Name", "D:"}}), ""),
       "wsman:AccessDenied"},
  };
  for (const FaultCase& c : cases) {
    const Reply r = Send(c.request);
    EXPECT_EQ(r.status, 500u) << c.name;
    EXPECT_NE(r.body.find("<s:Subcode><s:Value>" + std::string(c.subcode) + "</s:Value>"), std::string::npos)
        << c.name << ": " << r.body;
    EXPECT_NE(r.body.find("<wsa:RelatesTo>uuid:req</wsa:RelatesTo>"), std::string::npos) << c.name;
    EXPECT_EQ(r.body.find(root_.path()), std::string::npos) << c.name << " names an internal path";
  }
  // An administrator gets past the access check to what is not served.
  const Reply admin = Send(Envelope("http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete", disk,
                                    Selectors({{"Name", "D:"}}), ""),
                           root_caller_);
  EXPECT_NE(admin.body.find("wsa:ActionNotSupported"), std::string::npos) << admin.body;
  EXPECT_EQ(Send(Envelope(kActionGet, disk, Selectors({{"Name", "D:"}}), "")).status, 200u) << "D: still there";
}

TEST_F(WsmanServiceTest, OptimizedEnumerationAndPullsReachTheEndOnce) {
  const std::string disk = std::string(kDmtf) + "QX_Disk";
  const Reply first = Send(Envelope(kActionEnumerate, disk, "",
                                    Enumerate("<wsman:OptimizeEnumeration/><wsman:MaxElements>2</wsman:MaxElements>")));
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(Count(first.body, "<p:QX_Disk "), 2u);
  EXPECT_EQ(first.body.find("EndOfSequence"), std::string::npos);
  const std::string context = Between(first.body, "<wsen:EnumerationContext>", "</");
  ASSERT_FALSE(context.empty());
  const std::string pull = "<wsen:Pull><wsen:EnumerationContext>" + context +
                           "</wsen:EnumerationContext><wsen:MaxElements>5</wsen:MaxElements></wsen:Pull>";
  // Another account cannot pull it.
  EXPECT_NE(Send(Envelope(kActionPull, disk, "", pull), bob_).body.find("wsen:InvalidEnumerationContext"),
            std::string::npos);
  const Reply last = Send(Envelope(kActionPull, disk, "", pull));
  ASSERT_EQ(last.status, 200u) << last.body;
  EXPECT_EQ(Count(last.body, "<p:QX_Disk "), 1u);
  EXPECT_NE(last.body.find("<wsen:EndOfSequence/>"), std::string::npos);
  EXPECT_EQ(service_->OpenContexts(), 0u);
  EXPECT_NE(Send(Envelope(kActionPull, disk, "", pull)).body.find("wsen:InvalidEnumerationContext"), std::string::npos);

  // Everything in the first answer: no context is left open.
  const Reply all = Send(Envelope(kActionEnumerate, disk, "",
                                  Enumerate("<wsman:OptimizeEnumeration/><wsman:MaxElements>10</wsman:MaxElements>")));
  EXPECT_EQ(Count(all.body, "<p:QX_Disk "), 3u);
  EXPECT_NE(all.body.find("<wsman:EndOfSequence/>"), std::string::npos);
  EXPECT_EQ(service_->OpenContexts(), 0u);
}

TEST_F(WsmanServiceTest, FiltersSelectTheInstances) {
  const std::string disk = std::string(kDmtf) + "QX_Disk";
  const std::string all = "<wsman:OptimizeEnumeration/><wsman:MaxElements>10</wsman:MaxElements>";
  const Reply wql = Send(Envelope(
      kActionEnumerate, "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/*", "",
      Enumerate(all + "<wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">"
                      "SELECT * FROM QX_Disk WHERE Free &lt; 100</wsman:Filter>")));
  ASSERT_EQ(wql.status, 200u) << wql.body;
  EXPECT_EQ(Count(wql.body, "<p:QX_Disk "), 2u) << wql.body;
  EXPECT_NE(wql.body.find("<p:Name>E:</p:Name>"), std::string::npos);
  const Reply selector = Send(Envelope(
      kActionEnumerate, disk, "",
      Enumerate(all + "<wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">" +
                Selectors({{"Free", "70"}}) + "</wsman:Filter>")));
  ASSERT_EQ(selector.status, 200u) << selector.body;
  EXPECT_EQ(Count(selector.body, "<p:QX_Disk "), 1u);
  EXPECT_NE(selector.body.find("<p:Name>D:</p:Name>"), std::string::npos);
  // A quote in a selector value stays inside the literal.
  const Reply quoted = Send(Envelope(
      kActionEnumerate, disk, "",
      Enumerate(all + "<wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">" +
                Selectors({{"Name", "x\" OR Name &lt;&gt; \""}}) + "</wsman:Filter>")));
  EXPECT_EQ(quoted.status, 200u) << quoted.body;
  EXPECT_EQ(Count(quoted.body, "<p:QX_Disk "), 0u) << quoted.body;
  // A backslash is part of the value, not an escape of what follows.
  const Reply backslash = Send(Envelope(
      kActionEnumerate, disk, "",
      Enumerate(all + "<wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">" +
                Selectors({{"Name", "C:\\"}}) + "</wsman:Filter>")));
  ASSERT_EQ(backslash.status, 200u) << backslash.body;
  EXPECT_EQ(Count(backslash.body, "<p:QX_Disk "), 1u) << backslash.body;
}

TEST_F(WsmanServiceTest, ContextsExpireAreReleasedAndAreBoundedPerAccount) {
  const std::string disk = std::string(kDmtf) + "QX_Disk";
  auto open = [&](const Caller& who) {
    const Reply r = Send(Envelope(kActionEnumerate, disk, "", Enumerate("")), who);
    return std::make_pair(r, Between(r.body, "<wsen:EnumerationContext>", "</"));
  };
  auto [r1, c1] = open(alice_);
  auto [r2, c2] = open(alice_);
  ASSERT_FALSE(c1.empty());
  ASSERT_FALSE(c2.empty());
  EXPECT_NE(open(alice_).first.body.find("wsman:QuotaLimit"), std::string::npos) << "a third for one account";
  EXPECT_EQ(open(bob_).first.status, 200u) << "the bound is per account";
  // Released: its slot is free again.
  const Reply released = Send(Envelope(kActionRelease, disk, "",
                                       "<wsen:Release><wsen:EnumerationContext>" + c1 +
                                           "</wsen:EnumerationContext></wsen:Release>"));
  EXPECT_EQ(released.status, 200u) << released.body;
  auto [r3, c3] = open(alice_);
  EXPECT_EQ(r3.status, 200u) << r3.body;
  // Left unpulled past its lifetime: gone, with a fault that says why.
  now_ += 61;
  const Reply expired = Send(Envelope(kActionPull, disk, "",
                                      "<wsen:Pull><wsen:EnumerationContext>" + c2 +
                                          "</wsen:EnumerationContext></wsen:Pull>"));
  EXPECT_NE(expired.body.find("wsen:InvalidEnumerationContext"), std::string::npos);
  EXPECT_NE(expired.body.find("expired"), std::string::npos) << expired.body;
  EXPECT_EQ(service_->OpenContexts(), 0u);
}

}  // namespace
}  // namespace endpoints::wsman
