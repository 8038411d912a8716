// What a client asks of the running service and what it gets back: one JSON object per
// request and per response. This is the one decoder of requests, whatever carries them.
//
// Request:  {"command":"status"} | {"command":"thresholds list"}
//           {"command":"thresholds set","disk":"C:\\","warning":80,"critical":90}
//           {"command":"thresholds remove","disk":"C:\\"}
//           {"command":"query","wql":"SELECT ...","namespace":"root\\CIMv2","format":"mof"|"json"}
// Response: {"exit":0,"out":"...","err":"..."}: what the command prints and its exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wbem/object/result.h"

namespace endpoints {

enum class Operation { Status, ThresholdsList, ThresholdsSet, ThresholdsRemove, Query };

struct Request {
  Operation operation = Operation::Status;
  std::string disk;                      // thresholds set, remove
  uint32_t warning = 0, critical = 0;    // thresholds set: percent used, validated by the handler
  std::string queryNamespace = "root\\CIMv2";
  std::string wql;
  bool queryJson = false;
  bool operator==(const Request&) const = default;
};

struct Response {
  int exitCode = 0;
  std::string out, err;
  bool operator==(const Response&) const = default;
};

// A request's bound: anything larger is refused before it is parsed.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;
// A response's bound on the client's side (a query may print many objects).
inline constexpr size_t kMaxResponseBytes = 64 * 1024 * 1024;

// The command as people type it: "thresholds set".
std::string_view OperationName(Operation operation);

// One line of JSON, without the newline.
std::string EncodeRequest(const Request& request);
std::string EncodeResponse(const Response& response);

// A failure names what was wrong: "member 'warning' must be a whole number".
wbem::Result<Request> DecodeRequest(std::string_view text);
wbem::Result<Response> DecodeResponse(std::string_view text);

}  // namespace endpoints
