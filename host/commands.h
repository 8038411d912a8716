// The administrator's subcommands: thresholds, query, status.
#pragma once

#include <memory>
#include <ostream>

#include "cli.h"

namespace host {

class Session;

int RunThresholdsCommand(const Command& command, std::ostream& out, std::ostream& err);
int RunQueryCommand(const Command& command, std::ostream& out, std::ostream& err);
int RunStatusCommand(std::ostream& out, std::ostream& err);

// The same commands against a service this process already runs (COM started on the calling
// thread, the service's locator registered): how `run` answers other accounts.
int ThresholdsOnService(const Command& command, std::ostream& out, std::ostream& err);
int QueryOnService(const Command& command, std::ostream& out, std::ostream& err);
int StatusOnService(std::ostream& out, std::ostream& err);

// Opens the machine's session for a subcommand, reporting a failure on `err`.
std::unique_ptr<Session> OpenSessionFor(const char* subcommand, std::ostream& err);

}  // namespace host
