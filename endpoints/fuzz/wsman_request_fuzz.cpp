// WS-Management requests come from the network: any bytes must decode to a request or to a
// fault with a subcode and a reason, never crash or expand an entity, within the bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "endpoints/wsman/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = endpoints::wsman::DecodeRequest(text);
  if (!request.ok()) {
    if (request.error().reason.empty() || request.error().subcode.empty()) __builtin_trap();
    return 0;
  }
  using endpoints::wsman::Action;
  if (request->action == Action::Other && request->actionUri.empty()) __builtin_trap();
  if ((request->action == Action::Get || request->action == Action::Enumerate) && request->resourceUri.empty())
    __builtin_trap();
  return 0;
}
