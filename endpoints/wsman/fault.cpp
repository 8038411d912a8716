/*
 * Builds the fault values that request decoding and the rest of the service return instead of
 * throwing. Each function fixes the sender flag, subcode and fault action for one kind of failure
 * and leaves the reason to its caller, so the three protocol values cannot be paired wrongly at a
 * call site. They all go through Make and share no state, so they can be called from any thread.
 */
#include "endpoints/wsman/fault.h"

#include <utility>

namespace endpoints::wsman {
namespace {

// The action has to belong to the same protocol as the subcode's prefix: wsman with kFaultWsman,
// wsa with kFaultAddressing, wsen with kFaultEnumeration, wse with kFaultEventing.
Fault Make(bool sender, const char* subcode, const char* action, std::string reason, std::string detail = "") {
  return Fault{sender, subcode, action, std::move(reason), std::move(detail)};
}

}  // namespace

Fault AccessDenied(std::string reason) { return Make(true, "wsman:AccessDenied", kFaultWsman, std::move(reason)); }
Fault ActionNotSupported(std::string reason) {
  return Make(true, "wsa:ActionNotSupported", kFaultAddressing, std::move(reason));
}
Fault CannotProcessFilter(std::string reason) {
  return Make(true, "wsen:CannotProcessFilter", kFaultEnumeration, std::move(reason));
}
// The detail is a full URI: kFaultDetail ends in a slash, so the bare word can be appended to it.
Fault DestinationUnreachable(std::string reason) {
  return Make(true, "wsa:DestinationUnreachable", kFaultAddressing, std::move(reason),
              std::string(kFaultDetail) + "InvalidResourceURI");
}
Fault InvalidOptions(std::string reason) {
  return Make(true, "wsman:InvalidOptions", kFaultWsman, std::move(reason), std::string(kFaultDetail) + "InvalidValue");
}
Fault EncodingLimit(std::string reason) { return Make(true, "wsman:EncodingLimit", kFaultWsman, std::move(reason)); }
// The sender flag is false here, which puts the failure on the service and not on the request.
Fault EventSourceUnableToProcess(std::string reason) {
  return Make(false, "wse:EventSourceUnableToProcess", kFaultEventing, std::move(reason));
}
Fault EventDeliverToUnusable(std::string reason) {
  return Make(true, "wsman:EventDeliverToUnusable", kFaultWsman, std::move(reason));
}
Fault DeliveryModeUnavailable(std::string reason) {
  return Make(true, "wse:DeliveryModeRequestedUnavailable", kFaultEventing, std::move(reason));
}
Fault FilteringUnavailable(std::string reason) {
  return Make(true, "wse:FilteringRequestedUnavailable", kFaultEventing, std::move(reason));
}
Fault InvalidExpirationTime(std::string reason) {
  return Make(true, "wse:InvalidExpirationTime", kFaultEventing, std::move(reason));
}
Fault UnableToRenew(std::string reason) { return Make(false, "wse:UnableToRenew", kFaultEventing, std::move(reason)); }
// Has the same subcode and action as DestinationUnreachable but no detail URI, so only the reason
// and the empty detail tell the two apart.
Fault UnknownSubscription(std::string reason) {
  return Make(true, "wsa:DestinationUnreachable", kFaultAddressing, std::move(reason));
}
Fault TimedOut(std::string reason) { return Make(false, "wsman:TimedOut", kFaultWsman, std::move(reason)); }
Fault FilterDialectUnavailable(std::string reason) {
  return Make(true, "wsen:FilterDialectRequestedUnavailable", kFaultEnumeration, std::move(reason));
}
Fault InternalError(std::string reason) { return Make(false, "wsman:InternalError", kFaultWsman, std::move(reason)); }
Fault InvalidEnumerationContext(std::string reason) {
  return Make(false, "wsen:InvalidEnumerationContext", kFaultEnumeration, std::move(reason));
}
// The detail is the last word of the URI, not the whole of it: "DuplicateSelectors" becomes
// kFaultDetail followed by that word. An empty one stays empty, so that no bare prefix is sent.
Fault InvalidSelectors(std::string reason, std::string detail) {
  return Make(true, "wsman:InvalidSelectors", kFaultWsman, std::move(reason),
              detail.empty() ? "" : std::string(kFaultDetail) + detail);
}
Fault HeaderRequired(std::string reason) {
  return Make(true, "wsa:MessageInformationHeaderRequired", kFaultAddressing, std::move(reason));
}
Fault QuotaLimit(std::string reason) { return Make(true, "wsman:QuotaLimit", kFaultWsman, std::move(reason)); }
Fault SchemaValidation(std::string reason) {
  return Make(true, "wsman:SchemaValidationError", kFaultWsman, std::move(reason));
}
Fault UnsupportedFeature(std::string reason) {
  return Make(true, "wsman:UnsupportedFeature", kFaultWsman, std::move(reason));
}

}  // namespace endpoints::wsman
