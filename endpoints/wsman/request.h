// The request decoder: a SOAP envelope from the network to the one WS-Management request it
// carries, or the fault that says what is wrong with it. libxml2 parses it with the network
// off, no entity expansion and no DTD (a document that declares one is refused), within a
// size and a depth bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/wsman/fault.h"
#include "wbem/object/result.h"

namespace endpoints::wsman {

inline constexpr size_t kMaxEnvelopeBytes = 512 * 1024;
inline constexpr int kMaxDepth = 32;

// Other: any action this service does not serve (actionUri names it); it is not decoded further.
enum class Action { Identify, Get, Enumerate, Pull, Release, Subscribe, Renew, GetStatus, Unsubscribe, Other };

struct Selector {
  std::string name, value;
  bool operator==(const Selector&) const = default;
};

struct Filter {
  std::string dialect;
  std::string text;                 // WQL
  std::vector<Selector> selectors;  // the selector filter
  bool operator==(const Filter&) const = default;
};

struct Request {
  Action action = Action::Identify;
  std::string actionUri;
  std::string messageId;
  std::string resourceUri;
  std::vector<Selector> selectors;
  // Enumerate
  bool optimize = false;
  std::optional<uint32_t> maxElements;  // Enumerate (optimized) and Pull
  std::optional<Filter> filter;
  std::string enumerationMode;  // empty or EnumerateObject
  // Pull and Release
  std::string context;
  // Pull: how long it may wait for a subscription's event, as written (empty: not at all).
  std::string maxTime;
  // Subscribe (filter above) and Renew: the delivery mode URI, the asked-for expiry as
  // written (empty when none), the push destination's address.
  std::string deliveryMode;
  std::string expires;
  std::string notifyTo;
  // Subscribe: kept across a restart (the Durable option of the wsman:OptionSet).
  bool durable = false;
  // Renew, GetStatus, Unsubscribe: the subscription's wse:Identifier header.
  std::string identifier;
  bool operator==(const Request&) const = default;
};

// Fault when the text is not a well-formed envelope within the bounds, names no supported
// action, or lacks what its action needs. `messageId` and `actionUri` are set from the
// envelope as soon as they are known, so that a fault can relate to the request and the
// access rule can apply to a request that is refused anyway.
wbem::Result<Request, Fault> DecodeRequest(std::string_view text, std::string* messageId = nullptr,
                                           std::string* actionUri = nullptr);

}  // namespace endpoints::wsman
