// Durable event subscriptions: what a restart of the service needs to start one again under
// its identifier, for its owner, until the same moment. They are kept in one file of the
// endpoint's own under the machine root: owner-only, replaced as a whole (a reader sees the
// old list or the new one, never a part).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "wbem/object/result.h"

namespace endpoints::wsman {

struct DurableSubscription {
  std::string id;  // its wse:Identifier (and, for pull delivery, its enumeration context)
  uid_t owner = 0;
  std::string ownerName;
  std::string notifyTo;  // the push destination; empty for pull delivery
  std::string ns;        // "root\\QXQ"
  std::string query;     // the WQL event filter
  std::string uriBase;   // what an event's class name is appended to for its resource URI
  std::chrono::system_clock::time_point expires;
  bool operator==(const DurableSubscription&) const = default;
};

// The subscriptions kept in `path`; none when there is no such file. An error names the file
// and what is wrong with it (not ours, not a list of subscriptions).
wbem::Result<std::vector<DurableSubscription>> ReadDurableSubscriptions(const std::string& path);

// Replaces what `path` keeps with `subscriptions`.
wbem::Status WriteDurableSubscriptions(const std::string& path, const std::vector<DurableSubscription>& subscriptions);

}  // namespace endpoints::wsman
