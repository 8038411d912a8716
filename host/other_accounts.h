// Other accounts and the machine root: the root and everything in it belong to its owner, so
// another account's `status`, `thresholds` and `query` go to the running service's local
// socket, and `run` answers them there through the service's COM interfaces.
#pragma once

#include <memory>
#include <optional>
#include <ostream>

#include "endpoints/local_socket_server.h"
#include "endpoints/protocol.h"
#include "wsman_view.h"

namespace host {

// Runs `request` through the service's socket when this account does not own the machine
// root (or cannot reach it): prints what the service answers and returns its exit code. nullopt
// when the command runs here as usual.
std::optional<int> RunForAnotherAccount(const endpoints::Request& request, std::ostream& out, std::ostream& err);

// What the command prints when this process's service runs it; the calling thread need not
// have COM started.
endpoints::Response AnswerRequest(const endpoints::Request& request);

// Listens on the machine's socket for `run`, its WS-Management connections served by `wsman`.
// A failure is a notice on `progress`: the service still runs, only other accounts cannot reach it.
std::unique_ptr<endpoints::LocalSocketServer> ServeOtherAccounts(std::ostream& progress,
                                                                 std::shared_ptr<LocalWsman> wsman);

}  // namespace host
