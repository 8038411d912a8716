/*
 * Lets an account that does not own the machine root use the service of the account that does. On
 * the calling side RunForAnotherAccount compares owners and either leaves the command to its own
 * process or sends it over a local socket. On the service side ServeOtherAccounts opens that
 * socket and AnswerRequest runs each request, returning its output and exit code for the caller to
 * print. Both sides derive the socket path from the machine root, so they have to agree on the
 * root.
 */
#include "endpoints/com_thread.h"
#include "other_accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <machine.h>
#include <objbase.h>

#include "commands/on_service.h"
#include "exit_codes.h"
#include "endpoints/local_socket_client.h"
#include "endpoints/socket_path.h"

namespace host {

namespace {

struct RootOwnership {
  bool ownedByCaller = false;
  std::optional<uid_t> owner;
};

// The first folder of `path` (or `path` itself) that exists: where a missing root would be made.
std::string ExistingAncestor(std::string path) {
  struct stat st {};
  // With only /srv present, /srv/a/b goes to /srv/a and then to /srv; at the latest "/" exists and
  // ends the loop.
  while (!path.empty() && stat(path.c_str(), &st) != 0) {
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
  return path;
}

// A root that does not exist yet is the caller's when the caller can make it.
RootOwnership OwnershipOf(const std::string& root) {
  struct stat st {};
  // Ownership goes by user id alone, so even uid 0 working on another user's root is sent to the
  // service.
  if (stat(root.c_str(), &st) == 0) return {st.st_uid == geteuid(), st.st_uid};
  // A failure other than a missing root, such as a parent folder the caller may not search, counts
  // as not the caller's, with no owner known.
  if (errno != ENOENT) return {};
  return {access(ExistingAncestor(root).c_str(), W_OK | X_OK) == 0, std::nullopt};
}


}  // namespace

std::optional<int> RunForAnotherAccount(const endpoints::Request& request, std::ostream& out, std::ostream& err) {
  const std::string root = platform::MachineRootPath();
  const RootOwnership ownership = OwnershipOf(root);
  // nullopt tells the caller to carry out the command in its own process; a number is the final
  // exit code.
  if (ownership.ownedByCaller) return std::nullopt;
  const std::string socket = endpoints::LocalSocketPath(root);
  const std::string prefix = "wmihost " + std::string(endpoints::OperationName(request.operation)) + ": ";
  endpoints::CallOutcome outcome = endpoints::CallLocalSocket(socket, request, ownership.owner);
  switch (outcome.kind) {
    case endpoints::CallOutcome::Kind::Answered:
      out << outcome.response.out;
      err << outcome.response.err;
      return outcome.response.exitCode;
    case endpoints::CallOutcome::Kind::NotRunning:
      err << prefix << "no wmihost service is running for machine root " << root << " (socket " << socket << ")\n";
      return kExitFailed;
    case endpoints::CallOutcome::Kind::Failed:
      break;
  }
  err << prefix << outcome.error << "\n";
  return kExitFailed;
}

endpoints::Response AnswerRequest(const endpoints::Request& request) {
  const std::string name(endpoints::OperationName(request.operation));
  // Set up before the operation runs and held until the response is built.
  endpoints::ComForThisThread com;
  if (!com) return {kExitFailed, "", "wmihost " + name + ": cannot start COM\n"};
  std::ostringstream out, err;
  // Stays the result if the operation matches no case below.
  int exit = kExitFailed;
  switch (request.operation) {
    case endpoints::Operation::Status: exit = StatusOnService(out, err); break;
    case endpoints::Operation::Query: exit = QueryOnService(QueryFromRequest(request), out, err); break;
    case endpoints::Operation::ThresholdsList:
    case endpoints::Operation::ThresholdsSet:
    case endpoints::Operation::ThresholdsRemove:
      exit = ThresholdsOnService(ThresholdsFromRequest(request), out, err);
      break;
  }
  return {exit, out.str(), err.str()};
}

std::unique_ptr<endpoints::LocalSocketServer> ServeOtherAccounts(std::ostream& progress,
                                                                 std::shared_ptr<LocalWsman> wsman) {
  endpoints::LocalSocketOptions options;
  if (wsman) {
    // The captured copy of the shared_ptr keeps wsman alive as long as the server holds this
    // handler.
    options.serveHttp = [wsman](endpoints::unique_fd connection, endpoints::Caller caller) {
      wsman->Serve(std::move(connection), std::move(caller));
    };
  }
  options.path = endpoints::LocalSocketPath(platform::MachineRoot());
  // The socket is open to every account (0666, in a 0755 folder) and the root is its owner's
  // alone: one inside the other would be unreachable and would open part of the root.
  const std::string& root = platform::MachineRoot();
  // The added slash stops a mere prefix from matching: root /var/w catches /var/w/s.sock but not
  // /var/w2/s.sock.
  if (options.path.compare(0, root.size() + 1, root + "/") == 0) {
    progress << "wmihost: notice: other accounts cannot reach this service: the socket " << options.path
             << " is inside the machine root, which only its owner may enter (set WMIHOST_SOCKET outside it)\n";
    return nullptr;
  }
  // A failure to start becomes a notice and a null result, not an error, so the caller can go on
  // without the socket.
  auto server = endpoints::LocalSocketServer::Start(std::move(options), AnswerRequest);
  if (!server) {
    progress << "wmihost: notice: other accounts cannot reach this service: " << server.error().message << "\n";
    return nullptr;
  }
  progress << "wmihost: other accounts reach this service on " << (*server)->path() << "\n";
  return std::move(server).value();
}

}  // namespace host
