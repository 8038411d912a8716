// The request decoder: what a client sends becomes one request or the fault that names what
// is wrong, within the size and depth bounds and with no entity or DTD processing.
#include <gtest/gtest.h>

#include <string>

#include "endpoints/wsman/request.h"

namespace endpoints::wsman {
namespace {

// Builds a SOAP request around header and body fragments. Its arguments go in as raw XML, so a
// caller must escape markup itself, as the filters below do with &lt;. An empty action leaves the
// wsa:Action element out altogether, which is how the case without an action is made. The message
// id is fixed at uuid:1, and the prefixes s, wsa, wsman and wsen are declared on the root, so a
// fragment that uses another prefix must declare it.
std::string Envelope(const std::string& action, const std::string& header, const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:wsman=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
         "xmlns:wsen=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\"><s:Header>" +
         (action.empty() ? "" : "<wsa:Action>" + action + "</wsa:Action>") +
         "<wsa:MessageID>uuid:1</wsa:MessageID>" + header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// A header fragment, not a bare URI: tests append selector sets or option sets to it and pass the
// result as the header argument of Envelope.
const std::string kUri = "<wsman:ResourceURI>http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/QX_Disk</wsman:ResourceURI>";

TEST(WsmanRequest, DecodesEachAction) {
  // Identify is written by hand because it carries no addressing headers: neither an action nor a
  // message id. The decoder has to recognise it by the element in the body.
  auto identify = DecodeRequest(
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:wsmid=\"http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\"><s:Header/>"
      "<s:Body><wsmid:Identify/></s:Body></s:Envelope>");
  // The reason is streamed only when the assertion fails, so error() is not called on a result
  // that holds a request.
  ASSERT_TRUE(identify.ok()) << identify.error().reason;
  EXPECT_EQ(identify->action, Action::Identify);

  auto get = DecodeRequest(Envelope(kActionGet,
                                    kUri + "<wsman:SelectorSet><wsman:Selector Name=\"Name\">C:\\</wsman:Selector>"
                                           "<wsman:Selector Name=\"__cimnamespace\">root/QXQ</wsman:Selector>"
                                           "</wsman:SelectorSet>",
                                    ""));
  ASSERT_TRUE(get.ok()) << get.error().reason;
  EXPECT_EQ(get->action, Action::Get);
  EXPECT_EQ(get->messageId, "uuid:1");
  EXPECT_EQ(get->resourceUri, "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/QX_Disk");
  // Selectors keep their order and their text. __cimnamespace comes out as an ordinary selector
  // here; giving it a meaning is left to the service.
  EXPECT_EQ(get->selectors, (std::vector<Selector>{{"Name", "C:\\"}, {"__cimnamespace", "root/QXQ"}}));

  // The blanks around 7 test that the number is trimmed before it is parsed, and &lt; in the
  // filter must come out as a plain less-than sign, since the text is handed on as WQL.
  auto enumerate = DecodeRequest(Envelope(
      kActionEnumerate, kUri,
      "<wsen:Enumerate><wsman:OptimizeEnumeration/><wsman:MaxElements> 7 </wsman:MaxElements>"
      "<wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">SELECT * FROM QX_Disk WHERE Free &lt; 50"
      "</wsman:Filter></wsen:Enumerate>"));
  ASSERT_TRUE(enumerate.ok()) << enumerate.error().reason;
  EXPECT_TRUE(enumerate->optimize);
  EXPECT_EQ(enumerate->maxElements, 7u);
  // Asserted rather than expected, because the next lines dereference the filter.
  ASSERT_TRUE(enumerate->filter);
  EXPECT_EQ(enumerate->filter->dialect, kDialectWql);
  EXPECT_EQ(enumerate->filter->text, "SELECT * FROM QX_Disk WHERE Free < 50");

  // In this dialect the filter holds a selector set instead of text. Its selectors belong to the
  // filter and are kept apart from those in the header, which pick one instance.
  auto selectorFilter = DecodeRequest(Envelope(
      kActionEnumerate, kUri,
      "<wsen:Enumerate><wsman:Filter Dialect=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter\">"
      "<wsman:SelectorSet><wsman:Selector Name=\"Free\">30</wsman:Selector></wsman:SelectorSet></wsman:Filter>"
      "</wsen:Enumerate>"));
  ASSERT_TRUE(selectorFilter.ok()) << selectorFilter.error().reason;
  EXPECT_EQ(selectorFilter->filter->selectors, (std::vector<Selector>{{"Free", "30"}}));

  // Pull takes MaxElements from the wsen namespace, while Enumerate above takes it from wsman, so
  // the decoder must accept each in its own place.
  auto pull = DecodeRequest(Envelope(kActionPull, kUri,
                                     "<wsen:Pull><wsen:EnumerationContext>uuid:c</wsen:EnumerationContext>"
                                     "<wsen:MaxElements>3</wsen:MaxElements></wsen:Pull>"));
  ASSERT_TRUE(pull.ok()) << pull.error().reason;
  EXPECT_EQ(pull->action, Action::Pull);
  EXPECT_EQ(pull->context, "uuid:c");
  EXPECT_EQ(pull->maxElements, 3u);

  // An action the decoder does not know is no decoding error. It comes back as Other with its URI
  // kept, so that the service can decide which fault to answer with.
  auto other = DecodeRequest(Envelope("http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete", kUri, ""));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->action, Action::Other);
  EXPECT_EQ(other->actionUri, "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete");
}

// The leading space lets this be appended directly to an element name. It is needed wherever a wse
// element is opened, since Envelope does not declare that prefix.
const std::string kWse = " xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\"";

TEST(WsmanRequest, DecodesTheEventingActions) {
  auto pull = DecodeRequest(Envelope(
      kActionSubscribe, kUri,
      "<wse:Subscribe" + kWse + "><wse:Delivery Mode=\"http://schemas.dmtf.org/wbem/wsman/1/wsman/Pull\"/>"
      "<wse:Expires> PT30S </wse:Expires><wsman:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">"
      "SELECT * FROM QX_DiskThresholdIndication</wsman:Filter></wse:Subscribe>"));
  ASSERT_TRUE(pull.ok()) << pull.error().reason;
  EXPECT_EQ(pull->action, Action::Subscribe);
  EXPECT_EQ(pull->deliveryMode, kDeliveryPull);
  // The expiry stays text, trimmed but not interpreted, because turning it into a time needs the
  // clocks and the bound that the service holds.
  EXPECT_EQ(pull->expires, "PT30S");
  ASSERT_TRUE(pull->filter);
  EXPECT_EQ(pull->filter->text, "SELECT * FROM QX_DiskThresholdIndication");

  // No mode named is push; its destination is read, not yet judged.
  auto push = DecodeRequest(Envelope(kActionSubscribe, kUri,
                                     "<wse:Subscribe" + kWse + "><wse:Delivery><wse:NotifyTo><wsa:Address>"
                                     "http://127.0.0.1:9/events</wsa:Address></wse:NotifyTo></wse:Delivery>"
                                     "</wse:Subscribe>"));
  ASSERT_TRUE(push.ok()) << push.error().reason;
  EXPECT_EQ(push->deliveryMode, kDeliveryPush);
  EXPECT_EQ(push->notifyTo, "http://127.0.0.1:9/events");
  // This Subscribe has no Filter element, and the decoder accepts that; whether the resource alone
  // is enough to subscribe to is for the service to judge.
  EXPECT_FALSE(push->filter);
  EXPECT_FALSE(push->durable) << "only when asked";

  // Durable: the option of the OptionSet header; hints it does not know are passed over.
  auto durable = DecodeRequest(Envelope(kActionSubscribe,
                                        kUri + "<wsman:OptionSet><wsman:Option Name=\"Heartbeat\">PT1M</wsman:Option>"
                                               "<wsman:Option Name=\"Durable\"> TRUE </wsman:Option></wsman:OptionSet>",
                                        "<wse:Subscribe" + kWse + "/>"));
  ASSERT_TRUE(durable.ok()) << durable.error().reason;
  // The value was written as TRUE with blanks around it, so both case and surrounding blanks are
  // ignored. The Subscribe element itself is empty, which shows the option comes from the header
  // alone.
  EXPECT_TRUE(durable->durable);

  // Renew names its subscription in the header and the new expiry in the body, so the decoder has
  // to gather one request from both.
  auto renew = DecodeRequest(Envelope(kActionRenew, kUri + "<wse:Identifier" + kWse + ">uuid:s</wse:Identifier>",
                                      "<wse:Renew" + kWse + "><wse:Expires>PT1H</wse:Expires></wse:Renew>"));
  ASSERT_TRUE(renew.ok()) << renew.error().reason;
  EXPECT_EQ(renew->action, Action::Renew);
  EXPECT_EQ(renew->identifier, "uuid:s");
  EXPECT_EQ(renew->expires, "PT1H");

  // No resource URI is sent for these two actions: the identifier in the header is enough to find
  // the subscription, and the decoder must not demand more.
  for (const char* action : {kActionGetStatus, kActionUnsubscribe}) {
    // The body element is named after the last segment of the action URI, so an action ending in
    // /GetStatus gives the element wse:GetStatus.
    const std::string name = std::string(action).substr(std::string(action).rfind('/') + 1);
    auto use = DecodeRequest(Envelope(action, "<wse:Identifier" + kWse + ">uuid:s</wse:Identifier>",
                                      "<wse:" + name + kWse + "/>"));
    ASSERT_TRUE(use.ok()) << name << ": " << use.error().reason;
    EXPECT_EQ(use->identifier, "uuid:s") << name;
  }
}

// One refused request: a label for failure messages, the text to decode and the fault subcode
// expected for it. The text is a std::string because it is mostly put together at run time.
struct BadCase {
  const char* name;
  std::string text;
  const char* subcode;
};

// Puts a chain of nested elements into the header to test the depth bound. With Envelope, Header
// and x around them, Nested(40) reaches a depth of 43. One loop can build both halves because the
// tags are all alike, so the closing ones need no reverse order.
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "<a>", close += "</a>";
  return Envelope(kActionGet, kUri + "<x>" + open + close + "</x>", "");
}

TEST(WsmanRequest, RefusesWhatIsWrongWithTheFaultThatSaysSo) {
  const std::string enumerateWith = "<wsen:Enumerate>";
  // Each case has one thing wrong, so the subcode shows which check refused it. The entity cases
  // put a DOCTYPE before an otherwise complete envelope. The oversized one has kMaxEnvelopeBytes
  // blanks as its body, so the envelope text around them takes it past the bound whatever that is.
  // Unsubscribe has its identifier but no body element, to separate that fault from the missing
  // identifier tested with Renew.
  const BadCase cases[] = {
      {"not XML", "<s:Envelope", "wsman:SchemaValidationError"},
      {"not an envelope", "<Envelope/>", "wsman:SchemaValidationError"},
      {"no body", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>", "wsman:SchemaValidationError"},
      {"an entity declared",
       "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x \"boom\">]>" + Envelope(kActionGet, kUri, "&x;"),
       "wsman:SchemaValidationError"},
      {"an external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           Envelope(kActionGet, kUri, "&x;"),
       "wsman:SchemaValidationError"},
      {"too deep", Nested(40), "wsman:EncodingLimit"},
      {"too large", Envelope(kActionGet, kUri, std::string(kMaxEnvelopeBytes, ' ')), "wsman:EncodingLimit"},
      {"no action", Envelope("", kUri, ""), "wsa:MessageInformationHeaderRequired"},
      {"no resource URI", Envelope(kActionGet, "", ""), "wsa:DestinationUnreachable"},
      {"a selector twice",
       Envelope(kActionGet,
                kUri + "<wsman:SelectorSet><wsman:Selector Name=\"a\">1</wsman:Selector>"
                       "<wsman:Selector Name=\"a\">2</wsman:Selector></wsman:SelectorSet>",
                ""),
       "wsman:InvalidSelectors"},
      {"a selector without a name",
       Envelope(kActionGet, kUri + "<wsman:SelectorSet><wsman:Selector>1</wsman:Selector></wsman:SelectorSet>", ""),
       "wsman:InvalidSelectors"},
      {"MaxElements zero",
       Envelope(kActionEnumerate, kUri,
                "<wsen:Enumerate><wsman:OptimizeEnumeration/><wsman:MaxElements>0</wsman:MaxElements></wsen:Enumerate>"),
       "wsman:SchemaValidationError"},
      {"MaxElements not a number",
       Envelope(kActionPull, kUri,
                "<wsen:Pull><wsen:EnumerationContext>c</wsen:EnumerationContext><wsen:MaxElements>-1"
                "</wsen:MaxElements></wsen:Pull>"),
       "wsman:SchemaValidationError"},
      {"Pull without a context", Envelope(kActionPull, kUri, "<wsen:Pull/>"), "wsman:SchemaValidationError"},
      {"Enumerate without its body", Envelope(kActionEnumerate, kUri, ""), "wsman:SchemaValidationError"},
      {"Subscribe without its body", Envelope(kActionSubscribe, kUri, ""), "wsman:SchemaValidationError"},
      {"Subscribe without a resource URI",
       Envelope(kActionSubscribe, "", "<wse:Subscribe" + kWse + "/>"), "wsa:DestinationUnreachable"},
      {"Subscribe with what it does not take",
       Envelope(kActionSubscribe, kUri, "<wse:Subscribe" + kWse + "><wsman:SendBookmarks/></wse:Subscribe>"),
       "wsman:UnsupportedFeature"},
      {"Renew without an identifier",
       Envelope(kActionRenew, kUri, "<wse:Renew" + kWse + "/>"), "wsa:MessageInformationHeaderRequired"},
      {"Unsubscribe without its body",
       Envelope(kActionUnsubscribe, "<wse:Identifier" + kWse + ">uuid:s</wse:Identifier>", ""),
       "wsman:SchemaValidationError"},
  };
  for (const BadCase& c : cases) {
    auto decoded = DecodeRequest(c.text);
    // Asserted because the lines below call error(), which has a meaning only for a refused
    // request.
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().subcode, c.subcode) << c.name << ": " << decoded.error().reason;
    EXPECT_FALSE(decoded.error().reason.empty()) << c.name;
    // boom is the replacement text of the entity declared in one case; finding it in the reason
    // would mean that the entity had been expanded.
    EXPECT_EQ(decoded.error().reason.find("boom"), std::string::npos) << c.name;
    // On Unix systems /etc/passwd normally begins with root:, so this text in a reason would mean
    // that the external entity had been read and echoed to the client.
    EXPECT_EQ(decoded.error().reason.find("root:"), std::string::npos) << c.name;
  }
}

// The id goes out through the second argument, not the result, because a refused request yields no
// request object to carry it. The service needs it to tell the client which message a fault
// answers.
TEST(WsmanRequest, KeepsTheMessageIdOfARequestItRefuses) {
  std::string id;
  auto decoded = DecodeRequest(Envelope(kActionGet, "", ""), &id);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(id, "uuid:1");
}

}  // namespace
}  // namespace endpoints::wsman
