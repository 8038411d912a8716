// A WS-Management fault: the SOAP code, the protocol's subcode, a reason for people and the
// fault's action. Reasons name what was wrong in the request, never an internal path.
#pragma once

#include <string>

#include "endpoints/wsman/names.h"

namespace endpoints::wsman {

struct Fault {
  bool sender = true;     // s:Sender (the request is wrong) or s:Receiver (the service failed)
  std::string subcode;    // "wsman:InvalidSelectors"
  std::string action;     // the fault action of the subcode's protocol
  std::string reason;
  std::string detail;     // a wsman:FaultDetail URI, or empty
};

Fault AccessDenied(std::string reason);
Fault ActionNotSupported(std::string reason);
Fault CannotProcessFilter(std::string reason);
Fault DestinationUnreachable(std::string reason);  // no such resource URI or instance
Fault EncodingLimit(std::string reason);
Fault EventSourceUnableToProcess(std::string reason);
Fault EventDeliverToUnusable(std::string reason);  // a NotifyTo this service will not deliver to
Fault DeliveryModeUnavailable(std::string reason);
Fault FilteringUnavailable(std::string reason);  // a subscription's filter dialect
Fault InvalidExpirationTime(std::string reason);
Fault UnableToRenew(std::string reason);
Fault UnknownSubscription(std::string reason);  // GetStatus / Unsubscribe of none
Fault TimedOut(std::string reason);
Fault FilterDialectUnavailable(std::string reason);
Fault InternalError(std::string reason);
Fault InvalidEnumerationContext(std::string reason);
Fault InvalidSelectors(std::string reason, std::string detail = "");
Fault InvalidOptions(std::string reason);  // an option of the OptionSet with a value it cannot have
Fault HeaderRequired(std::string reason);
Fault QuotaLimit(std::string reason);
Fault SchemaValidation(std::string reason);
Fault UnsupportedFeature(std::string reason);

}  // namespace endpoints::wsman
