// The XML namespaces, actions and fault subcodes of WS-Management and the protocols it is
// built on (SOAP 1.2, WS-Addressing, WS-Transfer, WS-Enumeration).
#pragma once

namespace endpoints::wsman {

// Request elements are matched on these namespace URIs with strcmp, whatever prefix the client
// chose, so a change of one character or of case makes the element unknown.
inline constexpr char kSoap[] = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr char kAddressing[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr char kWsman[] = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd";
inline constexpr char kEnumeration[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration";
inline constexpr char kTransfer[] = "http://schemas.xmlsoap.org/ws/2004/09/transfer";
inline constexpr char kIdentity[] = "http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd";
inline constexpr char kXsi[] = "http://www.w3.org/2001/XMLSchema-instance";
// The WS-Addressing address that stands for the connection the request came in on, rather than for
// a place that can be contacted.
inline constexpr char kAnonymous[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";

// FromEnvelope compares the trimmed wsa:Action with the request actions exactly; an action that
// matches none of them is decoded as Action::Other, not refused there.
inline constexpr char kActionGet[] = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get";
inline constexpr char kActionGetResponse[] = "http://schemas.xmlsoap.org/ws/2004/09/transfer/GetResponse";
inline constexpr char kActionEnumerate[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Enumerate";
inline constexpr char kActionEnumerateResponse[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/EnumerateResponse";
inline constexpr char kActionPull[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Pull";
inline constexpr char kActionPullResponse[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/PullResponse";
inline constexpr char kActionRelease[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Release";
inline constexpr char kActionReleaseResponse[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/ReleaseResponse";

// Serves both as the namespace of the wse elements in requests and as the one declared on pushed
// envelopes.
inline constexpr char kEventing[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing";
inline constexpr char kActionSubscribe[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/Subscribe";
inline constexpr char kActionSubscribeResponse[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/SubscribeResponse";
inline constexpr char kActionRenew[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/Renew";
inline constexpr char kActionRenewResponse[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/RenewResponse";
inline constexpr char kActionGetStatus[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/GetStatus";
inline constexpr char kActionGetStatusResponse[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/GetStatusResponse";
inline constexpr char kActionUnsubscribe[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/Unsubscribe";
inline constexpr char kActionUnsubscribeResponse[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/UnsubscribeResponse";
// Also the mode a Subscribe gets when its Delivery element is absent or names no Mode.
inline constexpr char kDeliveryPush[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/DeliveryModes/Push";
inline constexpr char kDeliveryPull[] = "http://schemas.dmtf.org/wbem/wsman/1/wsman/Pull";
// Used twice in a pushed envelope: as its wsa:Action, and as the Action attribute of the
// DroppedEvents header when events were lost.
inline constexpr char kActionEvent[] = "http://schemas.dmtf.org/wbem/wsman/1/wsman/Event";

// Fault actions go by protocol, not by failure: faults whose subcodes share a prefix share one of
// these four, and the subcode tells them apart.
inline constexpr char kFaultAddressing[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/fault";
inline constexpr char kFaultWsman[] = "http://schemas.dmtf.org/wbem/wsman/1/wsman/fault";
inline constexpr char kFaultEnumeration[] = "http://schemas.xmlsoap.org/ws/2004/09/enumeration/fault";
inline constexpr char kFaultEventing[] = "http://schemas.xmlsoap.org/ws/2004/08/eventing/fault";
// A prefix, not a complete URI. The closing slash must stay, since the fault functions append a
// bare word such as "InvalidValue" to it.
inline constexpr char kFaultDetail[] = "http://schemas.dmtf.org/wbem/wsman/1/wsman/faultDetail/";

// Assumed for a Filter without a Dialect attribute, so changing it changes how such requests are
// understood.
inline constexpr char kDialectWql[] = "http://schemas.microsoft.com/wbem/wsman/1/WQL";
inline constexpr char kDialectSelector[] = "http://schemas.dmtf.org/wbem/wsman/1/wsman/SelectorFilter";

// Resource URIs: the CIM schema's classes, and a WMI namespace's classes by path.
inline constexpr char kDmtfClassPrefix[] = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/";
// Ends in a slash like the prefix before it, so that what follows in a resource URI starts
// directly with the path.
inline constexpr char kWmiClassPrefix[] = "http://schemas.microsoft.com/wbem/wsman/1/wmi/";
inline constexpr char kNamespaceSelector[] = "__cimnamespace";

// The option of a Subscribe's wsman:OptionSet that asks for a subscription kept across a
// restart of the service.
inline constexpr char kDurableOption[] = "Durable";

}  // namespace endpoints::wsman
