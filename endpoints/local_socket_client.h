// A command of another account, sent to the running service's local socket.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "endpoints/protocol.h"

namespace endpoints {

struct CallOutcome {
  enum class Kind { Answered, NotRunning, Failed };
  Kind kind = Kind::Failed;
  Response response;  // Answered
  std::string error;  // Failed: one line for people
};

// Whether the process serving the socket may be believed: root, or the machine root's owner
// when it is known. Anyone who can write beside the root could otherwise answer in its name.
bool TrustedServer(uid_t server, std::optional<uid_t> rootOwner);

// Sends `request` and waits up to `timeoutMs` for the answer. NotRunning when nothing
// listens on `path`.
CallOutcome CallLocalSocket(const std::string& path, const Request& request, std::optional<uid_t> rootOwner,
                            int timeoutMs = 120000);

}  // namespace endpoints
