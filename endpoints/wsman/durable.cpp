/*
 * Saves the list of durable subscriptions as one versioned JSON document and loads it back. ToJson
 * and FromJson map a single record and must agree on its keys. Reading is all or nothing: whatever
 * is wrong with the text or with one record is thrown and turned into a single error by
 * ReadDurableSubscriptions, so no caller gets a shortened list.
 */
#include "endpoints/wsman/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <machine.h>
#include <nlohmann/json.hpp>

#include "endpoints/metrics_server.h"
#include "endpoints/unique_fd.h"

namespace endpoints::wsman {
namespace {

using Json = nlohmann::json;
using std::chrono::system_clock;

// Written into the file and compared for equality on reading, so changing it makes files with the
// former number unreadable.
constexpr int kVersion = 1;

Json ToJson(const DurableSubscription& s) {
  // Only whole seconds are kept: an expiry 12.7 seconds past some minute comes back as 12, so a
  // reloaded record need not compare equal to the one saved.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(s.expires.time_since_epoch()).count();
  return Json{{"id", s.id},       {"owner", s.owner}, {"owner_name", s.ownerName}, {"notify_to", s.notifyTo},
              {"namespace", s.ns}, {"query", s.query}, {"uri_base", s.uriBase},     {"expires", expires}};
}

DurableSubscription FromJson(const Json& j) {
  DurableSubscription s;
  // at() throws when a key is absent and get() when its type does not fit, so each field is
  // mandatory.
  s.id = j.at("id").get<std::string>();
  s.owner = j.at("owner").get<uid_t>();
  s.ownerName = j.at("owner_name").get<std::string>();
  s.notifyTo = j.at("notify_to").get<std::string>();
  s.ns = j.at("namespace").get<std::string>();
  s.query = j.at("query").get<std::string>();
  s.uriBase = j.at("uri_base").get<std::string>();
  s.expires = system_clock::time_point(std::chrono::seconds(j.at("expires").get<int64_t>()));
  // The owner's name, the push address and the URI base may be empty; these three may not.
  if (s.id.empty() || s.ns.empty() || s.query.empty()) throw std::invalid_argument("a subscription without its id, namespace or filter");
  return s;
}

}  // namespace

wbem::Result<std::vector<DurableSubscription>> ReadDurableSubscriptions(const std::string& path) {
  // Never through a link: the file is the service's own.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // No file yet means no subscriptions, while other failures to open are errors, so that an
    // unreadable list is not taken for an empty one.
    if (errno == ENOENT) return std::vector<DurableSubscription>{};
    return wbem::MakeError(WBEM_E_FAILED, "cannot read " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    // A signal that interrupts the read before any data came is no failure; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wbem::MakeError(WBEM_E_FAILED, "cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  try {
    // An empty file is not valid JSON, so it ends in the catch below and not as an empty list.
    const Json j = Json::parse(text);
    if (j.at("version").get<int>() != kVersion)
      return wbem::MakeError(WBEM_E_FAILED, path + " keeps subscriptions of another version of wmihost");
    std::vector<DurableSubscription> out;
    for (const Json& s : j.at("subscriptions")) out.push_back(FromJson(s));
    return out;
  } catch (const std::exception& e) {
    return wbem::MakeError(WBEM_E_FAILED, path + " is not a list of WS-Management subscriptions (" + e.what() +
                                              "); move it away to start without them");
  }
}

wbem::Status WriteDurableSubscriptions(const std::string& path, const std::vector<DurableSubscription>& subscriptions) {
  Json list = Json::array();
  for (const DurableSubscription& s : subscriptions) list.push_back(ToJson(s));
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw here.
  const std::string text =
      Json{{"version", kVersion}, {"subscriptions", list}}.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Push addresses and filters are the administrators' business only.
  return WriteFileAtomically(path, text, platform::kOwnerOnlyFileMode);
}

}  // namespace endpoints::wsman
