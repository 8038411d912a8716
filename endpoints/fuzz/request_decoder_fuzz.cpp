// Requests come from any account on the machine: any bytes must decode to a request or to a
// refusal with a message, never crash, and what decodes must encode to the same request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "endpoints/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = endpoints::DecodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request.ok()) {
    if (request.error().message.empty()) __builtin_trap();
    return 0;
  }
  auto again = endpoints::DecodeRequest(endpoints::EncodeRequest(*request));
  if (!again.ok() || !(*again == *request)) __builtin_trap();
  return 0;
}
