/*
 * Turns the text of a WS-Management request into a Request, or into the Fault to answer with.
 * DecodeRequest checks the size, parses the XML with libxml2 and refuses DTDs and deep nesting
 * before FromEnvelope reads any meaning from the tree. FromEnvelope reads the shared headers,
 * picks the action and hands the body to the decoder for that action, which fills the same
 * Request. The first fault found ends the work. Values are copied into strings, since the tree is
 * freed when DecodeRequest returns.
 */
#include "endpoints/wsman/request.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace endpoints::wsman {
namespace {

using Decoded = wbem::Result<Request, Fault>;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
// Strings that libxml2 hands out must go back through xmlFree, not free or delete, as its
// allocator can be replaced.
struct CharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// Compares the namespace URI and the local name, so the client's prefixes do not matter. An
// element in no namespace never matches, and a null node is simply no match.
bool Is(const xmlNode* node, const char* ns, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const xmlNode* FirstElement(const xmlNode* parent) {
  for (const xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

// Accepts a null parent, so that lookups can be chained: a request without a Header just finds
// none of its headers. Of several matches the first wins.
const xmlNode* Child(const xmlNode* parent, const char* ns, const char* name) {
  for (const xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
    if (Is(n, ns, name)) return n;
  return nullptr;
}

// Joins the text of all descendants, so markup inside the element vanishes; a caller that must
// refuse nested elements has to test for them itself, as Selectors does.
std::string Text(const xmlNode* node) {
  std::unique_ptr<xmlChar, CharFree> content(xmlNodeGetContent(node));
  return content ? std::string(reinterpret_cast<const char*>(content.get())) : std::string();
}

// Surrounding white space is layout, not part of a URI, a number or a context.
std::string Trimmed(const xmlNode* node) {
  std::string text = Text(node);
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Finds only attributes without a namespace. A missing attribute and an empty one both give an
// empty string.
std::string Attribute(const xmlNode* node, const char* name) {
  std::unique_ptr<xmlChar, CharFree> value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name)));
  return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

// Counts the levels of elements but gives up at limit + 1, so the recursion is bounded however
// deep the input is. With a limit of 3, a chain of 3 elements gives 3 and a chain of 4 or 400
// gives 4. Callers can therefore only ask whether the result is over the limit.
int Depth(const xmlNode* node, int limit) {
  int deepest = 0;
  for (const xmlNode* n = node->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (limit <= 1) return limit + 1;
    deepest = std::max(deepest, Depth(n, limit - 1));
    if (deepest >= limit) return deepest + 1;
  }
  return deepest + 1;
}

wbem::Result<std::vector<Selector>, Fault> Selectors(const xmlNode* set) {
  std::vector<Selector> out;
  for (const xmlNode* n = set->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (!Is(n, kWsman, "Selector")) return InvalidSelectors("a SelectorSet holds only Selector elements");
    // The value is taken untrimmed, because white space may be part of a key's value.
    Selector s{Attribute(n, "Name"), Text(n)};
    if (s.name.empty()) return InvalidSelectors("a Selector without a Name");
    if (FirstElement(n)) return InvalidSelectors("selector '" + s.name + "' holds an element, not a value");
    // Names are compared with case, so "Name" and "name" count as two selectors here.
    for (const Selector& seen : out)
      if (seen.name == s.name) return InvalidSelectors("selector '" + s.name + "' given twice", "DuplicateSelectors");
    out.push_back(std::move(s));
  }
  return out;
}

// Never returns 0, which lets callers treat a zero or unset count as not asked for.
wbem::Result<uint32_t, Fault> Count(const xmlNode* node, const char* what) {
  const std::string text = Trimmed(node);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts neither a sign nor spaces for an unsigned number and stops at the first
  // other character. So "12x" fails on the end test, "4294967296" on the error code, and "0" on
  // the last test, while " 20 " was trimmed and gives 20.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0)
    return SchemaValidation(std::string(what) + " must be a whole number from 1 to 4294967295");
  return value;
}

wbem::Result<Filter, Fault> DecodeFilter(const xmlNode* n) {
  Filter filter;
  filter.dialect = Attribute(n, "Dialect");
  if (filter.dialect.empty()) filter.dialect = kDialectWql;  // WinRM's clients leave out the default
  // The content decides the form, not the dialect: with a SelectorSet inside, the text stays
  // unset. The dialect is passed on unchecked, so whoever uses the filter must test it.
  if (const xmlNode* set = Child(n, kWsman, "SelectorSet")) {
    auto selectors = Selectors(set);
    if (!selectors.ok()) return selectors.error();
    filter.selectors = std::move(selectors).value();
  } else {
    filter.text = Trimmed(n);
  }
  return filter;
}

// Reads the children in whatever order they come; if one is repeated, the later value replaces the
// earlier. An unknown element is refused rather than skipped, so the client does not believe that
// something it asked for is in force.
std::optional<Fault> DecodeSubscribe(const xmlNode* body, Request& out) {
  const xmlNode* subscribe = Child(body, kEventing, "Subscribe");
  if (!subscribe) return SchemaValidation("a Subscribe request without a wse:Subscribe body");
  out.deliveryMode = kDeliveryPush;  // the mode when Delivery names none
  for (const xmlNode* n = subscribe->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (Is(n, kEventing, "Delivery")) {
      const std::string mode = Attribute(n, "Mode");
      if (!mode.empty()) out.deliveryMode = mode;
      // A NotifyTo without an Address gives an empty string and no fault here, so the address
      // still has to be checked before use.
      if (const xmlNode* notifyTo = Child(n, kEventing, "NotifyTo"))
        out.notifyTo = Trimmed(Child(notifyTo, kAddressing, "Address"));
    } else if (Is(n, kEventing, "Expires")) {
      out.expires = Trimmed(n);
    } else if (Is(n, kEventing, "Filter") || Is(n, kWsman, "Filter")) {
      // Both namespaces are accepted for Filter, and both forms are decoded alike.
      auto filter = DecodeFilter(n);
      if (!filter.ok()) return filter.error();
      out.filter = std::move(filter).value();
    } else if (Is(n, kEventing, "EndTo")) {
      // No SubscriptionEnd is sent; a subscription that ends is gone at its next use.
    } else {
      return UnsupportedFeature(std::string("Subscribe does not take <") + reinterpret_cast<const char*>(n->name) + ">");
    }
  }
  return std::nullopt;
}

// The Durable option of a Subscribe's OptionSet; other options are hints this service does
// without, unless the client insists (MustComply), which it cannot grant.
std::optional<Fault> DecodeSubscribeOptions(const xmlNode* header, Request& out) {
  const xmlNode* set = Child(header, kWsman, "OptionSet");
  if (!set) return std::nullopt;
  for (const xmlNode* n = set->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (!Is(n, kWsman, "Option")) return InvalidOptions("an OptionSet holds only Option elements");
    const std::string name = Attribute(n, "Name");
    if (name != kDurableOption) {
      const std::string comply = Attribute(n, "MustComply");
      // An option without MustComply is skipped, so a client learns of an unsupported option only
      // when it insisted on it.
      if (comply == "true" || comply == "1") return InvalidOptions("Subscribe has no option '" + name + "'");
      continue;
    }
    const std::string value = Trimmed(n);
    if (value == "true" || value == "TRUE" || value == "1") {
      out.durable = true;
    } else if (value == "false" || value == "FALSE" || value == "0") {
      out.durable = false;
    } else {
      // Only the spellings tested above pass; "True" is refused rather than read as false, which
      // would silently lose the durability asked for.
      return InvalidOptions(std::string("the option ") + kDurableOption + " is true or false, not '" + value + "'");
    }
  }
  return std::nullopt;
}

// Shared by Renew, GetStatus and Unsubscribe, which differ only in the name of the body element.
// The subscription is named in a header, not in the body. A missing header is a fault, but an
// empty one passes and is left for the lookup to reject.
std::optional<Fault> DecodeSubscriptionUse(const xmlNode* header, const xmlNode* body, const char* name, Request& out) {
  const xmlNode* identifier = Child(header, kEventing, "Identifier");
  if (!identifier) return HeaderRequired(std::string("a ") + name + " request without a wse:Identifier header");
  out.identifier = Trimmed(identifier);
  const xmlNode* element = Child(body, kEventing, name);
  if (!element) return SchemaValidation(std::string("a ") + name + " request without a wse:" + name + " body");
  // Read for all three requests, though it is Renew that has a use for it.
  if (const xmlNode* expires = Child(element, kEventing, "Expires")) out.expires = Trimmed(expires);
  return std::nullopt;
}

std::optional<Fault> DecodeEnumerate(const xmlNode* body, Request& out) {
  const xmlNode* enumerate = Child(body, kEnumeration, "Enumerate");
  if (!enumerate) return SchemaValidation("an Enumerate request without a wsen:Enumerate body");
  for (const xmlNode* n = enumerate->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (Is(n, kWsman, "OptimizeEnumeration")) {
      // The element's presence is the whole request; its content is not looked at.
      out.optimize = true;
    } else if (Is(n, kWsman, "MaxElements")) {
      auto count = Count(n, "MaxElements");
      if (!count.ok()) return count.error();
      out.maxElements = *count;
    } else if (Is(n, kWsman, "EnumerationMode")) {
      out.enumerationMode = Trimmed(n);
    } else if (Is(n, kWsman, "Filter") || Is(n, kEnumeration, "Filter")) {
      auto filter = DecodeFilter(n);
      if (!filter.ok()) return filter.error();
      out.filter = std::move(filter).value();
    } else if (Is(n, kEnumeration, "Expires") || Is(n, kEnumeration, "EndTo")) {
      // Contexts expire on the service's own schedule; an asked-for expiry changes nothing.
    } else {
      return UnsupportedFeature(std::string("Enumerate does not take <") + reinterpret_cast<const char*>(n->name) + ">");
    }
  }
  // Tested after the loop because MaxElements may stand before OptimizeEnumeration in the request.
  if (out.maxElements && !out.optimize)
    return SchemaValidation("MaxElements in an Enumerate needs OptimizeEnumeration");
  return std::nullopt;
}

// Shared by Pull and Release. Unlike DecodeEnumerate it looks up the elements it knows and ignores
// the others.
std::optional<Fault> DecodeContextBody(const xmlNode* body, const char* name, Request& out) {
  const xmlNode* element = Child(body, kEnumeration, name);
  if (!element) return SchemaValidation(std::string("a ") + name + " request without a wsen:" + name + " body");
  const xmlNode* context = Child(element, kEnumeration, "EnumerationContext");
  if (!context) return SchemaValidation(std::string(name) + " without an EnumerationContext");
  out.context = Trimmed(context);
  if (const xmlNode* max = Child(element, kEnumeration, "MaxElements")) {
    auto count = Count(max, "MaxElements");
    if (!count.ok()) return count.error();
    out.maxElements = *count;
  }
  const xmlNode* maxTime = Child(element, kEnumeration, "MaxTime");
  // MaxTime is accepted in the enumeration namespace first and in the wsman one otherwise. It is
  // kept as text, so a malformed duration is not noticed here.
  if (!maxTime) maxTime = Child(element, kWsman, "MaxTime");
  if (maxTime) out.maxTime = Trimmed(maxTime);
  return std::nullopt;
}

// The two pointers may be null. They are filled as soon as their headers are read, so that a
// caller still has the message ID and action for its answer when a later step returns a fault.
Decoded FromEnvelope(const xmlNode* envelope, std::string* messageId, std::string* actionUri) {
  if (!Is(envelope, kSoap, "Envelope")) return SchemaValidation("not a SOAP 1.2 envelope");
  const xmlNode* header = Child(envelope, kSoap, "Header");
  const xmlNode* body = Child(envelope, kSoap, "Body");
  // Tested before the message ID is read, so this fault leaves both output strings untouched.
  if (!body) return SchemaValidation("the envelope has no Body");
  Request out;
  if (const xmlNode* id = Child(header, kAddressing, "MessageID")) {
    out.messageId = Trimmed(id);
    if (messageId) *messageId = out.messageId;
  }
  const xmlNode* action = Child(header, kAddressing, "Action");
  if (!action) {
    // Identify is the one request without addressing headers.
    if (Child(body, kIdentity, "Identify")) return out;
    return HeaderRequired("the request has no wsa:Action header");
  }
  const std::string name = Trimmed(action);
  out.actionUri = name;
  if (actionUri) *actionUri = name;
  if (const xmlNode* uri = Child(header, kWsman, "ResourceURI")) out.resourceUri = Trimmed(uri);
  // Decoded for any action, so a bad SelectorSet is a fault even in a Pull or an unknown action.
  if (const xmlNode* set = Child(header, kWsman, "SelectorSet")) {
    auto selectors = Selectors(set);
    if (!selectors.ok()) return selectors.error();
    out.selectors = std::move(selectors).value();
  }
  std::optional<Fault> fault;
  if (name == kActionGet) {
    out.action = Action::Get;
  } else if (name == kActionEnumerate) {
    out.action = Action::Enumerate;
    fault = DecodeEnumerate(body, out);
  } else if (name == kActionPull) {
    out.action = Action::Pull;
    fault = DecodeContextBody(body, "Pull", out);
  } else if (name == kActionRelease) {
    out.action = Action::Release;
    fault = DecodeContextBody(body, "Release", out);
  } else if (name == kActionSubscribe) {
    out.action = Action::Subscribe;
    fault = DecodeSubscribe(body, out);
    // Runs only if the body was good; otherwise its result would overwrite the body's fault.
    if (!fault) fault = DecodeSubscribeOptions(header, out);
  } else if (name == kActionRenew) {
    out.action = Action::Renew;
    fault = DecodeSubscriptionUse(header, body, "Renew", out);
  } else if (name == kActionGetStatus) {
    out.action = Action::GetStatus;
    fault = DecodeSubscriptionUse(header, body, "GetStatus", out);
  } else if (name == kActionUnsubscribe) {
    out.action = Action::Unsubscribe;
    fault = DecodeSubscriptionUse(header, body, "Unsubscribe", out);
  } else {
    // Not a fault: actionUri carries the name, and the caller decides what to answer. The checks
    // below are skipped.
    out.action = Action::Other;
    return out;
  }
  if (fault) return *fault;
  // The other actions go on with an enumeration context or a subscription that exists already, so
  // they need no resource. A fault in the body is reported before this one.
  if ((out.action == Action::Get || out.action == Action::Enumerate || out.action == Action::Subscribe) &&
      out.resourceUri.empty())
    return DestinationUnreachable("the request has no wsman:ResourceURI header");
  return out;
}

}  // namespace

Decoded DecodeRequest(std::string_view text, std::string* messageId, std::string* actionUri) {
  // Comes before parsing, so an oversized request costs no memory for a tree, and it bounds the
  // size that is cast to int below.
  if (text.size() > kMaxEnvelopeBytes)
    return EncodingLimit("the request is larger than " + std::to_string(kMaxEnvelopeBytes) + " bytes");
  static std::once_flag initialized;
  // libxml2's global set-up must be finished before several threads parse, and call_once makes the
  // others wait for the first.
  std::call_once(initialized, [] { xmlInitParser(); });
  std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
  if (!context) return InternalError("out of memory");
  // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading, no network.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()),
                                                         "request", nullptr, options));
  if (!doc) {
    const xmlError* error = xmlCtxtGetLastError(context.get());
    std::string where = error ? " (line " + std::to_string(error->line) + ")" : "";
    return SchemaValidation("the request is not well-formed XML" + where);
  }
  // Refused whether or not the document makes use of it, so no entity declared by a client reaches
  // the decoders.
  if (doc->intSubset || doc->extSubset) return SchemaValidation("the request declares a DTD, which is not accepted");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return SchemaValidation("the request has no root element");
  // Checked on the whole tree before anything else walks it. A tree of exactly kMaxDepth levels
  // passes.
  if (Depth(root, kMaxDepth) > kMaxDepth)
    return EncodingLimit("the request nests elements more than " + std::to_string(kMaxDepth) + " deep");
  return FromEnvelope(root, messageId, actionUri);
}

}  // namespace endpoints::wsman
