/*
 * Translates requests and responses between their structs and JSON, and checks what arrives. Both
 * directions of a request go through the kOperations table, which ties each operation to its
 * command name and the members it may carry. Decoding runs from size limit to parsing, command
 * lookup, member check and finally the Fill function for that command, and the first failure ends
 * it with a message for the sender. The functions share no changeable state, so several threads
 * may use them at once.
 */
#include "endpoints/protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

namespace endpoints {

namespace {

using nlohmann::json;

struct OperationSpec {
  Operation operation;
  std::string_view name;
  // The members a request of this command may carry besides "command".
  std::array<std::string_view, 3> members;
};

// A new operation needs a row here as well as a case in both switches below. Unused member slots
// stay empty, which CheckMembers has to allow for.
constexpr OperationSpec kOperations[] = {
    {Operation::Status, "status", {}},
    {Operation::ThresholdsList, "thresholds list", {}},
    {Operation::ThresholdsSet, "thresholds set", {"disk", "warning", "critical"}},
    {Operation::ThresholdsRemove, "thresholds remove", {"disk"}},
    {Operation::Query, "query", {"wql", "namespace", "format"}},
};

// The result is dereferenced without a test for the end, so each Operation value must have its row
// in the table.
const OperationSpec& SpecOf(Operation operation) {
  return *std::find_if(std::begin(kOperations), std::end(kOperations),
                       [operation](const OperationSpec& spec) { return spec.operation == operation; });
}

wbem::Error Bad(std::string message) { return wbem::MakeError(WBEM_E_INVALID_PARAMETER, std::move(message)); }

// Text that cannot be written as UTF-8 is replaced, never refused: the answer still arrives.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The JSON text parsed as one object; the failure says where the text went wrong.
wbem::Result<json> ParseObject(std::string_view text, std::string_view what) {
  json value;
  try {
    // json::exception is the base of the library's errors, so one handler covers bad syntax and
    // numbers out of range. Nothing is thrown on to the caller.
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // A syntax error or a number out of range (1e400):
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ...": keep what follows the tag.
    std::string detail = e.what();
    if (const size_t end = detail.find("] "); end != std::string::npos) detail.erase(0, end + 2);
    return Bad("the " + std::string(what) + " is not JSON: " + detail);
  }
  // Valid JSON such as [1] or 5 is refused here, since the code after this looks members up by
  // name.
  if (!value.is_object()) return Bad("the " + std::string(what) + " is not a JSON object");
  return value;
}

// An absent optional member and one given as "" both come back as an empty string; a caller that
// must tell them apart has to test for the member first. A null is not a string and is an error.
wbem::Result<std::string> StringMember(const json& object, const char* name, bool required) {
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) return Bad(std::string("member '") + name + "' is missing");
    return std::string();
  }
  if (!it->is_string()) return Bad(std::string("member '") + name + "' must be a string");
  return it->get<std::string>();
}

wbem::Result<uint32_t> WholeNumberMember(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return Bad(std::string("member '") + name + "' is missing");
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each kind
  // gets its own bound: 4294967296 fails the first, -1 the second. 80.0 and 1e2 are stored as
  // floating point and refused, although their values are whole.
  if (!it->is_number_integer() || (it->is_number_unsigned() ? it->get<uint64_t>() > UINT32_MAX : it->get<int64_t>() < 0)) {
    return Bad(std::string("member '") + name + "' must be a whole number from 0 to 4294967295");
  }
  return static_cast<uint32_t>(it->get<uint64_t>());
}

wbem::Status CheckMembers(const json& object, const OperationSpec& spec) {
  for (const auto& [key, value] : object.items()) {
    if (key == "command") continue;
    // Unused slots of `members` are empty views that would match a member named "", so an empty
    // key is refused explicitly. Refusing unknown members turns a misspelt "formt" into an error
    // instead of a silently applied default.
    if (key.empty() || std::find(spec.members.begin(), spec.members.end(), key) == spec.members.end()) {
      return Bad("member '" + key + "' does not belong to the command '" + std::string(spec.name) + "'");
    }
  }
  return wbem::Ok();
}

// Serves both commands that name a disk. Removal needs nothing more and returns early; its row in
// the table has already ruled out "warning" and "critical".
wbem::Status FillThresholds(const json& object, Request& request) {
  auto disk = StringMember(object, "disk", true);
  WBEM_RETURN_IF_ERROR(disk);
  if (disk->empty()) return Bad("member 'disk' is empty");
  request.disk = std::move(*disk);
  if (request.operation != Operation::ThresholdsSet) return wbem::Ok();
  auto warning = WholeNumberMember(object, "warning");
  WBEM_RETURN_IF_ERROR(warning);
  auto critical = WholeNumberMember(object, "critical");
  WBEM_RETURN_IF_ERROR(critical);
  // Only type and range have been checked: a warning of 95 with a critical of 90 passes here and
  // is left to the handler.
  request.warning = *warning;
  request.critical = *critical;
  return wbem::Ok();
}

wbem::Status FillQuery(const json& object, Request& request) {
  auto wql = StringMember(object, "wql", true);
  WBEM_RETURN_IF_ERROR(wql);
  if (wql->empty()) return Bad("member 'wql' is empty");
  request.wql = std::move(*wql);
  // Tested separately so that an absent member keeps the default namespace of Request, while one
  // given as "" replaces it with an empty name.
  if (object.contains("namespace")) {
    auto ns = StringMember(object, "namespace", true);
    WBEM_RETURN_IF_ERROR(ns);
    request.queryNamespace = std::move(*ns);
  }
  auto format = StringMember(object, "format", false);
  WBEM_RETURN_IF_ERROR(format);
  // An absent or empty format means MOF: it passes this test and leaves `queryJson` false below.
  if (!format->empty() && *format != "mof" && *format != "json") {
    return Bad("member 'format' must be \"mof\" or \"json\", not \"" + *format + "\"");
  }
  request.queryJson = *format == "json";
  return wbem::Ok();
}

}  // namespace

std::string_view OperationName(Operation operation) { return SpecOf(operation).name; }

std::string EncodeRequest(const Request& request) {
  // The library reads a list of pairs that each begin with a string as an object, not as an array.
  json object{{"command", OperationName(request.operation)}};
  switch (request.operation) {
    case Operation::ThresholdsSet:
      object["warning"] = request.warning;
      object["critical"] = request.critical;
      // Setting thresholds needs the disk too. The members written in each case are those the
      // command's table row lists, since DecodeRequest refuses others.
      [[fallthrough]];
    case Operation::ThresholdsRemove:
      object["disk"] = request.disk;
      break;
    case Operation::Query:
      object["wql"] = request.wql;
      object["namespace"] = request.queryNamespace;
      object["format"] = request.queryJson ? "json" : "mof";
      break;
    case Operation::Status:
    case Operation::ThresholdsList:
      break;
  }
  return Dump(object);
}

wbem::Result<Request> DecodeRequest(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parsing work. Exactly 65536 bytes are
  // still accepted.
  if (text.size() > kMaxRequestBytes) {
    return Bad("the request is larger than " + std::to_string(kMaxRequestBytes) + " bytes");
  }
  auto object = ParseObject(text, "request");
  WBEM_RETURN_IF_ERROR(object);
  auto command = StringMember(*object, "command", true);
  WBEM_RETURN_IF_ERROR(command);
  // The name must match exactly, including case and the single space in "thresholds set".
  const auto spec = std::find_if(std::begin(kOperations), std::end(kOperations),
                                 [&](const OperationSpec& s) { return s.name == *command; });
  if (spec == std::end(kOperations)) return Bad("unknown command '" + *command + "'");
  // Runs before the members are read, so a request with both a stray and a missing member is told
  // about the stray one.
  WBEM_RETURN_IF_ERROR(CheckMembers(*object, *spec));
  Request request;
  request.operation = spec->operation;
  switch (request.operation) {
    case Operation::ThresholdsSet:
    case Operation::ThresholdsRemove:
      WBEM_RETURN_IF_ERROR(FillThresholds(*object, request));
      break;
    case Operation::Query:
      WBEM_RETURN_IF_ERROR(FillQuery(*object, request));
      break;
    case Operation::Status:
    case Operation::ThresholdsList:
      break;
  }
  return request;
}

// Line feeds inside `out` and `err` are written as the two characters \n, so the text stays on one
// line. ReadMessage depends on that: it ends a message at the first real line feed.
std::string EncodeResponse(const Response& response) {
  return Dump(json{{"exit", response.exitCode}, {"out", response.out}, {"err", response.err}});
}

wbem::Result<Response> DecodeResponse(std::string_view text) {
  auto object = ParseObject(text, "answer");
  WBEM_RETURN_IF_ERROR(object);
  const auto exit = object->find("exit");
  // An unsigned number too large for int64_t turns negative in the conversion and fails the lower
  // bound. A text without "exit" is an error, so a broken answer is never taken for success.
  if (exit == object->end() || !exit->is_number_integer() || exit->get<int64_t>() < 0 || exit->get<int64_t>() > 255) {
    return Bad("member 'exit' of the answer must be an exit code from 0 to 255");
  }
  // Missing texts count as empty, and unknown members of an answer are ignored, unlike those of a
  // request.
  auto out = StringMember(*object, "out", false);
  WBEM_RETURN_IF_ERROR(out);
  auto err = StringMember(*object, "err", false);
  WBEM_RETURN_IF_ERROR(err);
  return Response{static_cast<int>(exit->get<int64_t>()), std::move(*out), std::move(*err)};
}

}  // namespace endpoints
