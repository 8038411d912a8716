/*
 * Answers one WS-Management request at a time from WMI. Handle decodes the body, applies the
 * administrator rule, dispatches on the action and wraps the handler's XML or fault in a SOAP
 * envelope. Enumerate reads a query's rows to the end and leaves the undelivered ones in contexts_
 * for Pull; Subscribe starts an event query whose sink fills a buffer that Pull drains or a
 * PushDelivery sends. Those tables are shared between requests under mutex_, while connecting and
 * querying run outside it. Durable subscriptions are also kept in a file, from which
 * RestoreDurable starts them again.
 */
#include "endpoints/wsman/service.h"

#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include <objbase.h>
#include <oleauto.h>
#include <utf.h>

#include "endpoints/com_thread.h"
#include "endpoints/wsman/cim_xml.h"
#include "endpoints/wsman/names.h"
#include "endpoints/wsman/xml_text.h"

namespace endpoints::wsman {

using Produced = wbem::Result<std::string, Fault>;

struct Service::Target {
  std::string ns;         // "root\\cimv2"
  std::string className;  // "*" for a WQL filter over the namespace
  std::string uriBase;    // what a class name is appended to for its resource URI
};

namespace {

// Formats 128 random bits in the version 4 layout: the third group begins with a fixed 4, and the
// fourth keeps 14 random bits under 0x8000, so it runs from 8000 to bfff (top bits ffff give 3fff,
// then bfff). The text is 41 characters and its terminator, within the 48 of the buffer. The
// generator is per thread, so no lock is needed. The result serves as message, enumeration and
// subscription identifier.
std::string NewUuid() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const uint64_t high = generator(), low = generator();
  char text[48];
  std::snprintf(text, sizeof text, "uuid:%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFF),
                static_cast<unsigned>(0x8000 | (low >> 48 & 0x3FFF)),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

// Eight hex digits with leading zeros, so WBEM_E_NOT_FOUND reads 0x80041002 in a fault's text.
std::string HResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Binds the prefixes that the XML literals below use without declaring them. Dropping one here
// breaks each body or header that uses it. Identify shares this opening and declares its own wsmid
// prefix.
constexpr char kEnvelopeOpen[] =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:wsman=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
    "xmlns:wsen=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\" "
    "xmlns:wxf=\"http://schemas.xmlsoap.org/ws/2004/09/transfer\" "
    "xmlns:wse=\"http://schemas.xmlsoap.org/ws/2004/08/eventing\">";

// Escapes `action` and `relatesTo`, which are plain text, but inserts `body` and `header` as they
// are: those must be finished XML, with any client text in them already escaped. An empty
// `relatesTo`, as when the request carried no message id, leaves the RelatesTo element out.
std::string Envelope(std::string_view action, std::string_view relatesTo, std::string_view body,
                     std::string_view header = "") {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  out += kEnvelopeOpen;
  out += "<s:Header><wsa:To>";
  out += kAnonymous;
  out += "</wsa:To><wsa:Action>";
  AppendEscaped(out, action);
  out += "</wsa:Action><wsa:MessageID>" + NewUuid() + "</wsa:MessageID>";
  if (!relatesTo.empty()) {
    out += "<wsa:RelatesTo>";
    AppendEscaped(out, relatesTo);
    out += "</wsa:RelatesTo>";
  }
  out += header;
  out += "</s:Header><s:Body>";
  out += body;
  out += "</s:Body></s:Envelope>";
  return out;
}

// ASCII letters, digits and underscore, with no digit first. Names that pass are put unquoted into
// WQL and object paths, so widening this set would let a name carry syntax into them.
bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// "root/cimv2" or "root\\cimv2" as the service names it; nullopt when it is not a path of names.
std::optional<std::string> NamespacePath(std::string_view text) {
  std::string out;
  size_t start = 0;
  // The `<=` gives a trailing separator one more round, with an empty part that IsIdentifier
  // refuses: "root/" has size 5 and comes back with start 5. "root/cimv2" leaves the loop with
  // start 11 past size 10. Empty text, a doubled separator and a leading one (as in a \\machine
  // path) are refused the same way.
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!IsIdentifier(part)) return std::nullopt;
    if (!out.empty()) out += '\\';
    out += part;
    start = end + 1;
  }
  return out;
}

// Compares case-sensitively and returns the first match, null when there is none. The pointer
// refers into `selectors` and lives no longer than that vector's elements.
const Selector* FindSelector(const std::vector<Selector>& selectors, std::string_view name) {
  for (const Selector& s : selectors)
    if (s.name == name) return &s;
  return nullptr;
}

// The length is passed explicitly because the view need not end in a terminator. The returned
// object owns the BSTR, so it must outlive the call that borrows its pointer.
unique_bstr Bstr(std::string_view text) {
  const std::u16string wide = platform::ToUtf16(text);
  return unique_bstr(SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size())));
}

// WMI names are case-insensitive, so class, property and namespace names are compared this way.
// Only A to Z are folded, which makes the result independent of the locale.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The default for options_.connect. Null user and password make WMI use the identity the calling
// code runs under, not the account named in the request. COM must be initialized on the calling
// thread.
HRESULT ConnectByLocator(const std::string& ns, com_ptr<IWbemServices>& out) {
  com_ptr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.put_void());
  if (FAILED(hr)) return hr;
  unique_bstr name = Bstr(ns);
  return locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, out.put());
}


// A property as looked up in the class definition. The type decides how Literal writes a value for
// it.
struct Property {
  std::string name;  // as the class spells it
  CIMTYPE type = CIM_EMPTY;
};

// Reads the class definition rather than an instance. The three codes for a missing or misnamed
// class become a fault about the destination; other failures are reported as internal, with their
// code.
wbem::Result<com_ptr<IWbemClassObject>, Fault> ClassObject(IWbemServices* services, const std::string& name) {
  com_ptr<IWbemClassObject> cls;
  unique_bstr path = Bstr(name);
  const HRESULT hr = services->GetObject(path.get(), 0, nullptr, cls.put(), nullptr);
  if (hr == WBEM_E_NOT_FOUND || hr == WBEM_E_INVALID_CLASS || hr == WBEM_E_INVALID_OBJECT_PATH)
    return DestinationUnreachable("no class '" + name + "' in this namespace");
  if (FAILED(hr)) return InternalError("the service could not read class '" + name + "': " + HResult(hr));
  return cls;
}

// Looks the client's name up without regard to case and hands back the class's own spelling, so
// the query is built from the schema's text and not from the client's. System properties (those
// with a double underscore) are left out of the search, and nullopt means no such property.
std::optional<Property> FindProperty(IWbemClassObject* cls, std::string_view name) {
  for (const std::u16string& candidate : PropertyNames(cls, WBEM_FLAG_ALWAYS | WBEM_FLAG_NONSYSTEM_ONLY)) {
    const std::string text = platform::ToUtf8(candidate);
    if (!SameName(text, name)) continue;
    CIMTYPE type = CIM_EMPTY;
    if (FAILED(cls->Get(candidate.c_str(), 0, nullptr, &type, nullptr))) return std::nullopt;
    return Property{text, type};
  }
  return std::nullopt;
}

// The key properties of a class definition, with the types Get needs to write their values. The
// result is empty for a class that declares no key.
std::vector<Property> Keys(IWbemClassObject* cls) {
  std::vector<Property> keys;
  for (const std::u16string& name : PropertyNames(cls, WBEM_FLAG_KEYS_ONLY)) {
    CIMTYPE type = CIM_EMPTY;
    if (SUCCEEDED(cls->Get(name.c_str(), 0, nullptr, &type, nullptr))) keys.push_back({platform::ToUtf8(name), type});
  }
  return keys;
}

// Accepts digits, with one leading minus for a signed type: "-5" passes only if signed, "-" alone
// fails because no digit follows, and "+5" fails. Only the form is tested, not whether the number
// fits the type.
bool IsNumber(std::string_view text, bool signedType) {
  size_t i = signedType && !text.empty() && text[0] == '-' ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// A selector's value as a literal of the property's type, quoted and escaped for a string:
// the value cannot change which property or instance the path or query selects.
wbem::Result<std::string, Fault> Literal(const Property& property, const std::string& value) {
  // An array property carries CIM_FLAG_ARRAY in its type, so it equals none of these cases and
  // ends in the default with the real and object types: such properties cannot be selected by.
  switch (property.type) {
    case CIM_SINT8: case CIM_SINT16: case CIM_SINT32: case CIM_SINT64:
    case CIM_UINT8: case CIM_UINT16: case CIM_UINT32: case CIM_UINT64: {
      const bool isSigned = property.type == CIM_SINT8 || property.type == CIM_SINT16 || property.type == CIM_SINT32 ||
                            property.type == CIM_SINT64;
      // Numbers and booleans go out unquoted, so they must match their form exactly; a value such
      // as `1 OR 2` stops here.
      if (!IsNumber(value, isSigned))
        return InvalidSelectors("selector '" + property.name + "' must be a whole number", "TypeMismatch");
      return value;
    }
    case CIM_BOOLEAN:
      if (value != "true" && value != "false" && value != "TRUE" && value != "FALSE")
        return InvalidSelectors("selector '" + property.name + "' must be true or false", "TypeMismatch");
      return value;
    case CIM_STRING: case CIM_DATETIME: case CIM_REFERENCE: case CIM_CHAR16: {
      std::string out = "\"";
      // Both the quote and the backslash must be escaped, or a value could end the literal early.
      // The value a"b\c becomes "a\"b\\c". The same form is valid in an object path and in WQL.
      for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    default:
      return InvalidSelectors("property '" + property.name + "' cannot be a selector", "TypeMismatch");
  }
}

// `filtered` says that the client wrote the WQL itself. Without it, WBEM_E_NOT_FOUND can only
// concern the class of the resource URI, so it is reported as a missing class. An invalid class is
// reported that way in both cases, since this test comes before the filter codes.
Fault QueryFault(HRESULT hr, bool filtered, const std::string& className) {
  if (hr == WBEM_E_INVALID_CLASS || (hr == WBEM_E_NOT_FOUND && !filtered))
    return DestinationUnreachable("no class '" + className + "' in this namespace");
  if (hr == WBEM_E_INVALID_QUERY || hr == WBEM_E_INVALID_QUERY_TYPE || hr == WBEM_E_NOT_SUPPORTED ||
      hr == WBEM_E_INVALID_PROPERTY || hr == WBEM_E_INVALID_CLASS || hr == WBEM_E_TYPE_MISMATCH)
    return CannotProcessFilter("the WQL filter could not be processed (" + HResult(hr) + ")");
  if (hr == WBEM_E_ACCESS_DENIED) return AccessDenied("the service refused the query");
  return InternalError("the service failed the query: " + HResult(hr));
}

// Moves up to `max` items from the front of the queue into one string. They are gone from `items`
// afterwards, which is how Enumerate and Pull keep their place: five items and a max of 2 leave
// three. A max of 0 takes nothing.
std::string ItemsXml(std::deque<std::string>& items, uint32_t max) {
  std::string out;
  for (uint32_t i = 0; i < max && !items.empty(); ++i) {
    out += items.front();
    items.pop_front();
  }
  return out;
}

Fault NotAnAdministrator(const Caller& caller) {
  return AccessDenied(caller.name + " is not an administrator of this machine; any account may identify, get "
                                    "and enumerate, only administrators may subscribe or change anything");
}

// Differs from QueryFault in that a missing class or an unsupported query is judged as part of an
// event subscription: WBEM_E_NOT_FOUND always blames the filter, and WBEM_E_NOT_SUPPORTED means
// that events are not available here, not that the filter is wrong.
Fault EventQueryFault(HRESULT hr) {
  if (hr == WBEM_E_INVALID_QUERY || hr == WBEM_E_INVALID_QUERY_TYPE || hr == WBEM_E_UNPARSABLE_QUERY ||
      hr == WBEM_E_INVALID_CLASS || hr == WBEM_E_NOT_EVENT_CLASS || hr == WBEM_E_INVALID_PROPERTY ||
      hr == WBEM_E_TYPE_MISMATCH || hr == WBEM_E_NOT_FOUND || hr == WBEM_E_MISSING_GROUP_WITHIN ||
      hr == WBEM_E_MISSING_AGGREGATION_LIST)
    return CannotProcessFilter("the WQL event filter could not be processed (" + HResult(hr) + ")");
  if (hr == WBEM_E_ACCESS_DENIED) return AccessDenied("the service refused the subscription");
  if (hr == WBEM_E_NOT_SUPPORTED) return EventSourceUnableToProcess("this machine's service delivers no events");
  return EventSourceUnableToProcess("the service could not start the subscription: " + HResult(hr));
}

}  // namespace

// The HTTP status is 500 whichever side is at fault; the sender or receiver code in the body tells
// them apart. `reason` and `detail` are escaped, but `subcode` is inserted as it is and so must be
// a plain qualified name. An empty `messageId` is allowed.
Reply FaultReply(const Fault& fault, std::string_view messageId) {
  std::string body = "<s:Fault><s:Code><s:Value>";
  body += fault.sender ? "s:Sender" : "s:Receiver";
  body += "</s:Value>";
  if (!fault.subcode.empty()) body += "<s:Subcode><s:Value>" + fault.subcode + "</s:Value></s:Subcode>";
  body += "</s:Code><s:Reason><s:Text xml:lang=\"en-US\">";
  AppendEscaped(body, fault.reason);
  body += "</s:Text></s:Reason>";
  if (!fault.detail.empty()) body += "<s:Detail><wsman:FaultDetail>" + Escaped(fault.detail) + "</wsman:FaultDetail></s:Detail>";
  body += "</s:Fault>";
  return Reply{500, Envelope(fault.action, messageId, body)};
}

// Filling in the default here lets the handlers call options_.connect without testing it.
Service::Service(ServiceOptions options) : options_(std::move(options)) {
  if (!options_.connect) options_.connect = &ConnectByLocator;
}

// Sweeps first, so a context past its deadline is not counted merely because no request has
// touched it since.
size_t Service::OpenContexts() {
  std::lock_guard lock(mutex_);
  DropExpired();
  return contexts_.size();
}

// Takes a request through decoding, the access rule, one handler and the envelope. `messageId` and
// `actionUri` may be filled even when decoding fails, which lets the refusals below relate to the
// request and lets the access rule be applied before the decoder's fault is shown.
Reply Service::Handle(std::string_view body, const Caller& caller) {
  std::string messageId, actionUri;
  auto request = DecodeRequest(body, &messageId, &actionUri);
  // Only administrators may subscribe: anyone else learns nothing more of the request.
  if (!caller.administrator && actionUri.starts_with(std::string(kEventing) + "/"))
    return FaultReply(NotAnAdministrator(caller), messageId);
  if (!request.ok()) return FaultReply(request.error(), messageId);
  // Stays in scope until the reply is built, so it covers the WMI calls of whichever handler runs.
  // Requests refused above return without it.
  const ComForThisThread com;
  Produced produced = std::string();
  std::string header;
  const char* action = "";
  switch (request->action) {
    // Identify builds its whole document itself, so it returns here rather than being wrapped in a
    // second envelope below.
    case Action::Identify: {
      produced = Identify();
      if (produced.ok()) return Reply{200, *produced};
      break;
    }
    case Action::Get: produced = Get(*request), action = kActionGetResponse; break;
    case Action::Enumerate: produced = Enumerate(*request, caller), action = kActionEnumerateResponse; break;
    case Action::Pull: produced = Pull(*request, caller, header), action = kActionPullResponse; break;
    case Action::Release: produced = Release(*request, caller), action = kActionReleaseResponse; break;
    case Action::Subscribe: produced = Subscribe(*request, caller), action = kActionSubscribeResponse; break;
    case Action::Renew: produced = Renew(*request, caller), action = kActionRenewResponse; break;
    case Action::GetStatus: produced = GetStatus(*request, caller), action = kActionGetStatusResponse; break;
    case Action::Unsubscribe: produced = Unsubscribe(*request, caller), action = kActionUnsubscribeResponse; break;
    // An unserved action might be one that changes something, so a caller who is not an
    // administrator gets the access fault and does not learn whether the action is supported.
    case Action::Other:
      if (!caller.administrator) return FaultReply(NotAnAdministrator(caller), messageId);
      return FaultReply(ActionNotSupported("this service does not support the action '" + request->actionUri + "'"),
                        messageId);
  }
  if (!produced.ok()) return FaultReply(produced.error(), messageId);
  return Reply{200, Envelope(action, request->messageId, *produced, header)};
}

// Needs no WMI connection. The header is left empty, with no addressing elements, which is why
// Envelope is not used.
Produced Service::Identify() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  out += kEnvelopeOpen;
  out += "<s:Header/><s:Body><wsmid:IdentifyResponse xmlns:wsmid=\"";
  out += kIdentity;
  out += "\"><wsmid:ProtocolVersion>";
  out += kWsman;
  out += "</wsmid:ProtocolVersion><wsmid:ProductVendor>" + Escaped(options_.productVendor) +
         "</wsmid:ProductVendor><wsmid:ProductVersion>" + Escaped(options_.productVersion) +
         "</wsmid:ProductVersion></wsmid:IdentifyResponse></s:Body></s:Envelope>";
  return out;
}

namespace {

// Where a resource URI points: the namespace, the class and the base of its instances' URIs.
wbem::Result<std::pair<std::string, std::string>, Fault> SplitResourceUri(const std::string& uri, std::string& base,
                                                                          const std::vector<Selector>& selectors) {
  // This namespace is the default for a DMTF class URI. In that form only the __cimnamespace
  // selector can change it; in the WMI form the URI names the namespace itself.
  const Selector* nsSelector = FindSelector(selectors, kNamespaceSelector);
  std::string ns = "root/cimv2";
  std::string rest;
  if (uri.starts_with(kDmtfClassPrefix)) {
    rest = uri.substr(std::char_traits<char>::length(kDmtfClassPrefix));
    base = kDmtfClassPrefix;
    if (nsSelector) ns = nsSelector->value;
  } else if (uri.starts_with(kWmiClassPrefix)) {
    const std::string path = uri.substr(std::char_traits<char>::length(kWmiClassPrefix));
    const size_t slash = path.rfind('/');
    // The last slash separates the class from the namespace, which may have several parts. After
    // the prefix, "root/cimv2/Win32_Service" splits at index 10 into "root/cimv2" and
    // "Win32_Service", and `base` becomes the prefix plus "root/cimv2/". A slash at index 0 would
    // leave an empty namespace.
    if (slash == std::string::npos || slash == 0)
      return DestinationUnreachable("the resource URI '" + uri + "' names no namespace and class");
    ns = path.substr(0, slash);
    rest = path.substr(slash + 1);
    base = std::string(kWmiClassPrefix) + ns + "/";
    if (nsSelector) {
      // Both are normalized before they are compared, so "root\CIMV2" in the selector agrees with
      // "root/cimv2" in the URI. A selector that disagrees is refused rather than ignored.
      const std::optional<std::string> a = NamespacePath(ns), b = NamespacePath(nsSelector->value);
      if (!a || !b || !SameName(*a, *b))
        return InvalidSelectors("the __cimnamespace selector names another namespace than the resource URI");
    }
  } else {
    return DestinationUnreachable("the resource URI '" + uri + "' is not one this service serves");
  }
  const std::optional<std::string> path = NamespacePath(ns);
  if (!path) return DestinationUnreachable("'" + ns + "' is not a namespace name");
  // "*" passes here because whether it is allowed depends on the operation: Get refuses it, while
  // Enumerate and Subscribe accept it with a WQL filter. The identifier test also refuses a DMTF
  // URI with a further slash in it.
  if (rest != "*" && !IsIdentifier(rest))
    return DestinationUnreachable("the resource URI '" + uri + "' does not end in a class name");
  return std::make_pair(*path, rest);
}

// The namespace and class of a request that takes no selector but __cimnamespace.
wbem::Result<std::pair<std::string, std::string>, Fault> UnkeyedTarget(const Request& request, std::string& base,
                                                                       const char* operation) {
  auto split = SplitResourceUri(request.resourceUri, base, request.selectors);
  if (!split.ok()) return split;
  // Enumerate and Subscribe address a whole class, so a key selector is refused rather than
  // silently dropped, which would return more than the client asked for.
  for (const Selector& s : request.selectors)
    if (s.name != kNamespaceSelector)
      return InvalidSelectors(std::string(operation) + " takes no selector but __cimnamespace");
  return split;
}

}  // namespace

// Reads one instance by an object path built from the class's keys and the request's selectors.
// The class definition is fetched first because it supplies the key names and types, and because
// it separates a missing class from a missing instance.
Produced Service::Get(const Request& request) {
  std::string base;
  auto split = SplitResourceUri(request.resourceUri, base, request.selectors);
  if (!split.ok()) return split.error();
  const auto& [ns, className] = *split;
  if (className == "*") return DestinationUnreachable("Get needs a resource URI that names a class");
  com_ptr<IWbemServices> services;
  if (FAILED(options_.connect(ns, services))) return DestinationUnreachable("no namespace '" + ns + "' on this machine");
  auto cls = ClassObject(services.get(), className);
  if (!cls.ok()) return cls.error();
  const std::vector<Property> keys = Keys(cls->get());
  if (keys.empty()) return InvalidSelectors("class '" + className + "' has no keys to select an instance by");
  // Grows into a path such as Win32_Service.Name="Spooler"; with a second key the separator is a
  // comma, as in C.A="x",B=2. Each key must have a selector, since a partial path would not
  // identify one instance.
  std::string path = className;
  char separator = '.';
  size_t used = 0;
  for (const Property& key : keys) {
    const Selector* found = nullptr;
    for (const Selector& s : request.selectors)
      if (SameName(s.name, key.name)) found = &s;
    if (!found) return InvalidSelectors("selector '" + key.name + "', a key of " + className + ", is missing",
                                        "InsufficientSelectors");
    auto literal = Literal(key, found->value);
    if (!literal.ok()) return literal.error();
    path += separator + key.name + "=" + *literal;
    separator = ',';
    ++used;
  }
  // Each key is known to have a selector by now, so comparing counts is enough to find extras.
  // With one key, Name plus __cimnamespace gives 2 - 1 = 1 and passes. Name given twice gives 2
  // against 1 and is refused, so it does not matter which of the duplicates the loop above picked.
  const size_t given = request.selectors.size() - (FindSelector(request.selectors, kNamespaceSelector) ? 1 : 0);
  if (given != used) return InvalidSelectors("a selector that is not a key of " + className, "UnexpectedSelectors");
  com_ptr<IWbemClassObject> instance;
  unique_bstr text = Bstr(path);
  const HRESULT hr = services->GetObject(text.get(), 0, nullptr, instance.put(), nullptr);
  // The class was read successfully above, so this code is taken to mean the instance.
  if (hr == WBEM_E_NOT_FOUND) return DestinationUnreachable("no instance of " + className + " has these keys");
  if (hr == WBEM_E_INVALID_OBJECT_PATH) return InvalidSelectors("the selectors do not make a valid instance path");
  if (FAILED(hr)) return InternalError("the service could not read the instance: " + HResult(hr));
  std::string out;
  AppendInstanceXml(out, instance.get(), base);
  return out;
}

// Runs the query to its end before answering and keeps the rows as finished XML, so an open
// context holds no WMI enumerator and later pulls need no connection. The filter decides the
// query: none selects the whole class, a selector filter is turned into a WHERE clause, and WQL is
// run as written.
Produced Service::Enumerate(const Request& request, const Caller& caller) {
  if (!request.enumerationMode.empty() && request.enumerationMode != "EnumerateObject")
    return UnsupportedFeature("only the EnumerateObject enumeration mode is served");
  std::string base;
  auto split = UnkeyedTarget(request, base, "Enumerate");
  if (!split.ok()) return split.error();
  const auto& [ns, className] = *split;
  com_ptr<IWbemServices> services;
  if (FAILED(options_.connect(ns, services))) return DestinationUnreachable("no namespace '" + ns + "' on this machine");
  const bool wql = request.filter && request.filter->dialect == kDialectWql;
  if (className == "*" && !wql) return DestinationUnreachable("a resource URI ending in '*' needs a WQL filter");
  std::string query;
  if (!request.filter) {
    query = "SELECT * FROM " + className;
  } else if (wql) {
    if (request.filter->text.empty()) return CannotProcessFilter("the WQL filter is empty");
    // The filter is a complete query, so the class of the resource URI does not take part in it;
    // this is what makes "*" usable. `base` still supplies the resource URIs of the results.
    query = request.filter->text;
  } else if (request.filter->dialect == kDialectSelector) {
    auto cls = ClassObject(services.get(), className);
    if (!cls.ok()) return cls.error();
    query = "SELECT * FROM " + className;
    // Conditions are joined with AND, as in WHERE State = "Running" AND Started = true. With no
    // selectors no WHERE is added and all instances match.
    const char* joiner = " WHERE ";
    for (const Selector& s : request.filter->selectors) {
      const std::optional<Property> property = FindProperty(cls->get(), s.name);
      if (!property) return CannotProcessFilter("class " + className + " has no property '" + s.name + "'");
      auto literal = Literal(*property, s.value);
      // Literal words its fault for a request selector. The value came from the filter here, so
      // only the reason is kept and the fault's kind is changed.
      if (!literal.ok()) return CannotProcessFilter(literal.error().reason);
      query += joiner + property->name + " = " + *literal;
      joiner = " AND ";
    }
  } else {
    return FilterDialectUnavailable("the filter dialect '" + request.filter->dialect +
                                    "' is not served; use WQL or the selector filter");
  }
  unique_bstr language = Bstr("WQL");
  unique_bstr text = Bstr(query);
  com_ptr<IEnumWbemClassObject> rows;
  // With WBEM_FLAG_RETURN_IMMEDIATELY the call returns before the query has run, so an error in it
  // may first show up from Next. That is why `hr` is carried through the loop and tested once
  // after it: a failed ExecQuery skips the loop and reaches the same test.
  HRESULT hr = services->ExecQuery(language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                   nullptr, rows.put());
  Context context;
  context.owner = caller.uid;
  context.uriBase = base;
  while (SUCCEEDED(hr)) {
    com_ptr<IWbemClassObject> row;
    ULONG returned = 0;
    hr = rows->Next(WBEM_INFINITE, 1, row.put(), &returned);
    // At the end of the rows Next succeeds with a count of 0, so the success code alone would not
    // stop the loop.
    if (FAILED(hr) || returned == 0) break;
    std::string item;
    AppendInstanceXml(item, row.get(), base);
    context.items.push_back(std::move(item));
  }
  if (FAILED(hr)) return QueryFault(hr, wql, className);

  std::string out = "<wsen:EnumerateResponse>";
  std::string items;
  if (request.optimize) items = ItemsXml(context.items, request.maxElements.value_or(1));
  // Only an optimized request can finish in its first reply. Five rows with maxElements 5 leave
  // nothing and open no context; without optimize a context is opened even for an empty result,
  // and the first Pull reports its end.
  const bool done = request.optimize && context.items.empty();
  std::string id;
  if (!done) {
    // The sweep, the count and the insertion share one lock, so two requests of one account cannot
    // both take its last place. Expired contexts are dropped first so that they do not use up the
    // quota.
    std::lock_guard lock(mutex_);
    DropExpired();
    size_t mine = 0;
    for (const auto& [key, open] : contexts_) mine += open.owner == caller.uid;
    if (mine >= options_.contextsPerAccount)
      return QuotaLimit(caller.name + " has " + std::to_string(mine) +
                        " enumerations open, the most one account may have; pull them to the end or release them");
    id = NewUuid();
    // Counted from here and not from the start of the request, so a slow query does not shorten
    // the time the client has for its first pull.
    context.deadline = options_.now() + options_.contextLifetime;
    contexts_.emplace(id, std::move(context));
  }
  // `id` is still empty when the sequence is done: the element stays in the reply but names no
  // context to pull.
  out += "<wsen:EnumerationContext>" + id + "</wsen:EnumerationContext>";
  if (request.optimize) {
    out += "<wsman:Items>" + items + "</wsman:Items>";
    if (done) out += "<wsman:EndOfSequence/>";
  }
  out += "</wsen:EnumerateResponse>";
  return out;
}

// mutex_ must be held. A deadline equal to the present time counts as expired, as it does in
// FindContext.
void Service::DropExpired() {
  const Clock::time_point now = options_.now();
  std::erase_if(contexts_, [&](const auto& entry) { return entry.second.deadline <= now; });
  DropExpiredSubscriptions();
}

// mutex_ must be held. Erasing an entry destroys its Listening, which cancels the event query. The
// file is written once after the sweep, and only if a durable subscription was among those
// removed.
void Service::DropExpiredSubscriptions() {
  const Clock::time_point now = options_.now();
  bool durable = false;
  std::erase_if(subscriptions_, [&](const auto& entry) {
    const bool expired = entry.second.deadline <= now;
    durable |= expired && entry.second.durable;
    return expired;
  });
  // Should this write fail, a restart still finds them expired and leaves them out.
  if (durable) (void)KeepDurable("", nullptr);
}

// mutex_ must be held, and the pointer is good only until the lock is released or the entry
// erased. The deadline is tested here as well because Pull and Release do not sweep contexts_
// first.
wbem::Result<Service::Context*, Fault> Service::FindContext(const std::string& id, const Caller& caller) {
  const auto found = contexts_.find(id);
  // Another account's context is not told apart from one that never was.
  if (found == contexts_.end() || found->second.owner != caller.uid)
    return InvalidEnumerationContext("no such enumeration context (it was released, ran to its end, or never was)");
  if (found->second.deadline <= options_.now()) {
    contexts_.erase(found);
    return InvalidEnumerationContext("the enumeration context expired: it was not pulled for " +
                                     std::to_string(options_.contextLifetime.count()) + " s");
  }
  return &found->second;
}

// One operation serves two kinds of identifier: a pull subscription's events are tried first, then
// an enumeration's remaining rows. `header` receives extra SOAP header XML and is set only for
// events.
Produced Service::Pull(const Request& request, const Caller& caller, std::string& header) {
  std::unique_lock lock(mutex_);
  // A push subscription's events are not pulled: its identifier is no enumeration context.
  if (Subscription* subscription = FindSubscription(request.context, caller); subscription && !subscription->push) {
    // Each waiting pull occupies its thread, so their number is bounded. Beyond the bound the pull
    // is not refused but answered at once with whatever is buffered.
    if (!request.maxTime.empty() && waitingPulls_ < options_.waitingPullsMax) {
      auto wait = PullWait(request.maxTime);
      if (!wait.ok()) return wait.error();
      // A copy of the shared pointer, because the subscription can be erased while the lock is
      // open; the buffer must outlast the wait on it.
      const std::shared_ptr<EventBuffer> buffer = subscription->buffer;
      ++waitingPulls_;
      // Other requests need mutex_ during the wait, among them the Unsubscribe that may end this
      // very subscription.
      lock.unlock();
      if (options_.pullWaits) options_.pullWaits();
      buffer->WaitForItems(std::min(*wait, options_.pullWaitMax));
      lock.lock();
      --waitingPulls_;
      // The earlier pointer may dangle after the lock was open, so the subscription is looked up
      // again. It can have expired or been unsubscribed in the meantime.
      subscription = FindSubscription(request.context, caller);
      if (!subscription) return InvalidEnumerationContext("the subscription ended while the pull waited");
    }
    return PullEvents(request.context, *subscription, request, header);
  }
  auto context = FindContext(request.context, caller);
  if (!context.ok()) return context.error();
  Context& open = **context;
  const std::string items = ItemsXml(open.items, request.maxElements.value_or(1));
  std::string out = "<wsen:PullResponse>";
  // Three items pulled with maxElements 2 take two pulls: the first returns two and keeps the
  // context, the second returns one, erases the context and marks the end. `open` must not be used
  // after that erase.
  const bool done = open.items.empty();
  if (done) {
    contexts_.erase(request.context);
  } else {
    // Each pull that leaves items starts the lifetime afresh, so a context expires from neglect
    // and not from its size.
    open.deadline = options_.now() + options_.contextLifetime;
    out += "<wsen:EnumerationContext>" + Escaped(request.context) + "</wsen:EnumerationContext>";
  }
  out += "<wsen:Items>" + items + "</wsen:Items>";
  if (done) out += "<wsen:EndOfSequence/>";
  out += "</wsen:PullResponse>";
  return out;
}

// Returns what the client asked for; Pull limits it to pullWaitMax. PT20S gives 20000 ms. The
// leading P is required first because an expiry may also be written as a point in time, which
// makes no sense as a wait.
wbem::Result<std::chrono::milliseconds, Fault> Service::PullWait(const std::string& maxTime) const {
  if (!maxTime.starts_with("P")) return SchemaValidation("MaxTime must be an xs:duration such as PT20S");
  auto asked = ParseExpires(maxTime, options_.wallNow());
  // Less than a second (PT0.5S) is read as no wait; a malformed one is refused.
  if (!asked.ok()) {
    if (maxTime.find('.') != std::string::npos) return std::chrono::milliseconds(0);
    return SchemaValidation("MaxTime must be an xs:duration such as PT20S");
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*asked);
}

// Looks only among enumeration contexts: a subscription's identifier is refused here and is ended
// by Unsubscribe. The reply's body is empty.
Produced Service::Release(const Request& request, const Caller& caller) {
  std::lock_guard lock(mutex_);
  auto context = FindContext(request.context, caller);
  if (!context.ok()) return context.error();
  contexts_.erase(request.context);
  return std::string();
}

}  // namespace endpoints::wsman

namespace endpoints::wsman {

Service::Listening::~Listening() {
  // Both are null-tested because Listen can fail before it has connected, and clears the sink when
  // the query did not start.
  if (services && sink) services->CancelAsyncCall(sink.get());
}

// Ends the subscriptions while the other members still exist, since those are destroyed only after
// this body. The durable file is left alone, so that its subscriptions can be resumed at the next
// start.
Service::~Service() {
  std::lock_guard lock(mutex_);
  subscriptions_.clear();
}

size_t Service::OpenSubscriptions() {
  std::lock_guard lock(mutex_);
  DropExpiredSubscriptions();
  return subscriptions_.size();
}

// Gives the lifetime granted, not the one requested: no expiry means the maximum, and a longer one
// is cut to it without a fault. Subscribe and Renew report the result, so the client sees what it
// got.
wbem::Result<std::chrono::seconds, Fault> Service::Lifetime(const std::string& expires) const {
  if (expires.empty()) return options_.subscriptionLifetimeMax;
  auto asked = ParseExpires(expires, options_.wallNow());
  if (!asked.ok()) return asked.error();
  return std::min(*asked, options_.subscriptionLifetimeMax);
}

// mutex_ must be held. Because this sweeps first, what it returns was live at that moment, but a
// pointer from an earlier call may no longer be valid. The sweep can also write the durable file.
Service::Subscription* Service::FindSubscription(const std::string& id, const Caller& caller) {
  DropExpiredSubscriptions();
  const auto found = subscriptions_.find(id);
  // Another account's subscription is not told apart from one that never was.
  if (found == subscriptions_.end() || found->second.owner != caller.uid) return nullptr;
  return &found->second;
}

namespace {

std::string ExpiresXml(std::chrono::seconds left) { return "<wse:Expires>" + DurationText(left) + "</wse:Expires>"; }

constexpr char kNoSubscription[] = "no such subscription (it expired, was unsubscribed, or never was)";

}  // namespace

// Checks all that can be checked without WMI first, then starts the event query, then enters the
// subscription in the table. The quota is tested both before and after the query starts, because
// mutex_ is not held in between.
Produced Service::Subscribe(const Request& request, const Caller& caller) {
  const bool push = request.deliveryMode == kDeliveryPush;
  if (!push && request.deliveryMode != kDeliveryPull)
    return DeliveryModeUnavailable("the delivery mode '" + request.deliveryMode + "' is not served; use " +
                                   kDeliveryPull + " or " + kDeliveryPush);
  if (push && !IsPushAddress(request.notifyTo))
    return EventDeliverToUnusable("push delivery needs a NotifyTo address that is an http or https URL");
  auto lifetime = Lifetime(request.expires);
  if (!lifetime.ok()) return lifetime.error();
  std::string base;
  auto split = UnkeyedTarget(request, base, "Subscribe");
  if (!split.ok()) return split.error();
  const auto& [ns, className] = *split;
  std::string query;
  if (request.filter) {
    if (request.filter->dialect != kDialectWql)
      return FilteringUnavailable("the filter dialect '" + request.filter->dialect +
                                  "' is not served for events; use WQL");
    if (request.filter->text.empty()) return CannotProcessFilter("the WQL event filter is empty");
    query = request.filter->text;
  } else if (className == "*") {
    return DestinationUnreachable("a resource URI ending in '*' needs a WQL event filter");
  } else {
    query = "SELECT * FROM " + className;
  }
  if (request.durable && options_.durableFile.empty())
    return UnsupportedFeature("this service keeps no subscription across restarts");
  // Reads subscriptions_, so it may be called only with mutex_ held, and after a sweep if expired
  // entries are not to count.
  auto quota = [&]() -> std::optional<Fault> {
    size_t mine = 0;
    for (const auto& [key, open] : subscriptions_) mine += open.owner == caller.uid;
    if (mine < options_.subscriptionsPerAccount) return std::nullopt;
    return QuotaLimit(caller.name + " has " + std::to_string(mine) +
                      " subscriptions, the most one account may have; unsubscribe one first");
  };
  {
    // Spares an account that is already at its limit the cost of starting a query. This answer is
    // provisional; the test after Listen decides.
    std::lock_guard lock(mutex_);
    DropExpiredSubscriptions();
    if (auto full = quota()) return *full;
  }
  // Runs without the lock, since connecting can take long and would hold up other requests. Events
  // that arrive from here on collect in the buffer. Any return before Activate destroys `started`,
  // which cancels the query.
  auto started = Listen(ns, query, base);
  if (!started.ok()) return started.error();
  started->owner = caller.uid;
  const std::string id = NewUuid();
  // An empty address is how Activate and the durable record tell pull delivery from push, so an
  // address sent with a pull request is discarded.
  const std::string notifyTo = push ? request.notifyTo : "";
  std::lock_guard lock(mutex_);
  DropExpiredSubscriptions();
  if (auto full = quota()) return *full;  // another Subscribe of the same account came first
  if (request.durable) {
    // Written before the subscription becomes active, so a failed write leaves nothing behind. The
    // record's expiry is in wallNow time, while the live deadline is in now time; RestoreDurable
    // converts the first into the second.
    DurableSubscription record{id, caller.uid, caller.name, notifyTo, ns, query, base, options_.wallNow() + *lifetime};
    if (!KeepDurable("", &record).ok()) return InternalError("the service could not keep the durable subscription");
    started->durable = std::move(record);
  }
  Activate(id, std::move(started).value(), options_.now() + *lifetime, notifyTo);
  // For pull delivery the one identifier serves twice: as the wse:Identifier for Renew, GetStatus
  // and Unsubscribe, and as the enumeration context for Pull. Push delivery gets no context, as
  // its events cannot be pulled.
  return "<wse:SubscribeResponse><wse:SubscriptionManager><wsa:Address>" + std::string(kAnonymous) +
         "</wsa:Address><wsa:ReferenceParameters><wse:Identifier>" + id +
         "</wse:Identifier></wsa:ReferenceParameters></wse:SubscriptionManager>" + ExpiresXml(*lifetime) +
         (push ? "" : "<wsen:EnumerationContext>" + id + "</wsen:EnumerationContext>") + "</wse:SubscribeResponse>";
}

// Connects, then joins the event query to a new buffer through a sink that shares it. The result
// has no owner and no deadline yet; the caller sets the owner and Activate the deadline.
wbem::Result<Service::Subscription, Fault> Service::Listen(const std::string& ns, const std::string& query,
                                                           const std::string& uriBase) {
  Subscription out;
  out.listening = std::make_unique<Listening>();
  if (FAILED(options_.connect(ns, out.listening->services)))
    return DestinationUnreachable("no namespace '" + ns + "' on this machine");
  out.buffer = std::make_shared<EventBuffer>(options_.eventsPerSubscription, options_.now);
  out.listening->sink = MakeBufferSink(out.buffer, uriBase);
  unique_bstr language = Bstr("WQL");
  unique_bstr text = Bstr(query);
  const HRESULT hr = out.listening->services->ExecNotificationQueryAsync(language.get(), text.get(), 0, nullptr,
                                                                         out.listening->sink.get());
  if (FAILED(hr)) {
    out.listening->sink = nullptr;  // nothing to cancel
    return EventQueryFault(hr);
  }
  return out;
}

// mutex_ must be held. The deadline is kept twice, in the subscription for the sweep and in the
// buffer, and the two must stay equal. The buffer has it before a PushDelivery is given the
// buffer.
void Service::Activate(const std::string& id, Subscription subscription, Clock::time_point deadline,
                       const std::string& notifyTo) {
  subscription.deadline = deadline;
  subscription.buffer->SetDeadline(deadline);
  if (!notifyTo.empty()) subscription.push = std::make_unique<PushDelivery>(subscription.buffer, notifyTo, id, options_.push);
  subscriptions_.emplace(id, std::move(subscription));
}

// Writes the whole file from the live durable subscriptions, leaving out `without` and letting
// `with` replace any entry of the same id or join as a new one. mutex_ must be held. The table
// itself is not changed, so a caller can write first and change memory only if that succeeded.
wbem::Status Service::KeepDurable(const std::string& without, const DurableSubscription* with) {
  const Clock::time_point now = options_.now();
  std::vector<DurableSubscription> kept;
  for (const auto& [id, open] : subscriptions_)
    if (open.durable && open.deadline > now && id != without && !(with && id == with->id)) kept.push_back(*open.durable);
  if (with) kept.push_back(*with);
  return WriteDurableSubscriptions(options_.durableFile, kept);
}

// Starts the recorded subscriptions again under their old identifiers, so clients can go on using
// them. A record that cannot be resumed is counted or described in the result and does not stop
// the others; only an unreadable file fails the call. Without a durable file there is nothing to
// do.
wbem::Result<Service::Restored> Service::RestoreDurable() {
  Restored out;
  if (options_.durableFile.empty()) return out;
  auto kept = ReadDurableSubscriptions(options_.durableFile);
  if (!kept.ok()) return kept.error();
  const ComForThisThread com;
  for (DurableSubscription& record : *kept) {
    const auto left = record.expires - options_.wallNow();
    if (left <= std::chrono::seconds(0)) {
      ++out.expired;
      continue;
    }
    const std::string what = "the durable subscription " + record.id + " of " + record.ownerName;
    // The right to subscribe was checked when the subscription was made and may have been
    // withdrawn since, so it is checked again.
    if (!options_.isAdministrator(record.owner)) {
      out.problems.push_back(what + " is left out: its owner is no longer an administrator of this machine");
      continue;
    }
    if (!record.notifyTo.empty() && !IsPushAddress(record.notifyTo)) {
      out.problems.push_back(what + " pushes to an address that is not an http or https URL; left out");
      continue;
    }
    auto started = Listen(record.ns, record.query, record.uriBase);
    if (!started.ok()) {
      out.problems.push_back(what + " could not be resumed: " + started.error().reason);
      continue;
    }
    started->owner = record.owner;
    // Copied before the record is moved from on the next line; Activate still needs both.
    const std::string id = record.id, notifyTo = record.notifyTo;
    started->durable = std::move(record);
    // Taken per record and only after Listen, so the slow part runs unlocked. It is released at
    // the end of each round, before the lock after the loop is taken.
    std::lock_guard lock(mutex_);
    // What is left in wall time becomes a deadline on the service's own clock. Rounding up keeps a
    // small remainder from being cut to nothing.
    Activate(id, std::move(started).value(), options_.now() + std::chrono::ceil<Clock::duration>(left), notifyTo);
    ++out.resumed;
  }
  std::lock_guard lock(mutex_);
  // Rewrites the file from what is now active, so the records skipped above are no longer in it. A
  // failed write is listed as a problem because the resumed subscriptions are running all the
  // same.
  if (auto written = KeepDurable("", nullptr); !written.ok()) out.problems.push_back(written.error().message);
  return out;
}

// The new lifetime counts from now and is not added to the old one, so a renewal can also shorten
// a subscription.
Produced Service::Renew(const Request& request, const Caller& caller) {
  auto lifetime = Lifetime(request.expires);
  if (!lifetime.ok()) return lifetime.error();
  std::lock_guard lock(mutex_);
  Subscription* found = FindSubscription(request.identifier, caller);
  if (!found) return UnableToRenew(kNoSubscription);
  // The file is written before memory changes: if the write fails, the old expiry still holds in
  // both places and the client is told that the renewal failed.
  if (found->durable) {
    DurableSubscription renewed = *found->durable;
    renewed.expires = options_.wallNow() + *lifetime;
    if (!KeepDurable("", &renewed).ok()) return UnableToRenew("the service could not keep the new expiry");
    found->durable = std::move(renewed);
  }
  found->deadline = options_.now() + *lifetime;
  // The buffer keeps its own copy of the deadline, which would otherwise still end at the old
  // time.
  found->buffer->SetDeadline(found->deadline);
  return "<wse:RenewResponse>" + ExpiresXml(*lifetime) + "</wse:RenewResponse>";
}

Produced Service::GetStatus(const Request& request, const Caller& caller) {
  std::lock_guard lock(mutex_);
  Subscription* found = FindSubscription(request.identifier, caller);
  if (!found) return UnknownSubscription(kNoSubscription);
  // Rounded up, so a subscription with 0.4 s left is reported as 1 s and not as already over.
  const auto left = std::chrono::ceil<std::chrono::seconds>(found->deadline - options_.now());
  return "<wse:GetStatusResponse>" + ExpiresXml(left) + "</wse:GetStatusResponse>";
}

Produced Service::Unsubscribe(const Request& request, const Caller& caller) {
  std::lock_guard lock(mutex_);
  const Subscription* found = FindSubscription(request.identifier, caller);
  if (!found) return UnknownSubscription(kNoSubscription);
  // A durable one the file still kept would be back after a restart: it stays until it is gone from there.
  if (found->durable && !KeepDurable(request.identifier, nullptr).ok())
    return InternalError("the service could not remove the durable subscription; it is still active");
  // Destroys the subscription and with it the event query. A Pull waiting on it finds it gone when
  // it looks again, and answers with a fault.
  subscriptions_.erase(request.identifier);
  return std::string();
}

// mutex_ must be held, since `found` refers into subscriptions_. Up to maxElements events, or one
// if none is given, are taken out of the buffer.
Produced Service::PullEvents(const std::string& id, Subscription& found, const Request& request,
                             std::string& header) {
  EventBuffer::Taken taken = found.buffer->Take(request.maxElements.value_or(1));
  // Nothing to return is a timeout fault, but not if events were lost: then the reply has an empty
  // Items and a header with the count, say 3, so that the client learns of the gap.
  if (taken.items.empty() && taken.dropped == 0) return TimedOut("no event has arrived since the last pull");
  if (taken.dropped > 0)
    header = "<wsman:DroppedEvents Action=\"" + std::string(kActionEvent) + "\">" + std::to_string(taken.dropped) +
             "</wsman:DroppedEvents>";
  // The same context goes back each time and no end is marked, because a subscription's sequence
  // stays open until it expires or is unsubscribed.
  std::string out = "<wsen:PullResponse><wsen:EnumerationContext>" + Escaped(id) + "</wsen:EnumerationContext><wsen:Items>";
  for (const std::string& item : taken.items) out += item;
  return out + "</wsen:Items></wsen:PullResponse>";
}

}  // namespace endpoints::wsman
