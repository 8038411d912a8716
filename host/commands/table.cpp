/*
 * Builds the list of command objects, in the order they are pushed here, and passes their
 * ownership to the caller. UsageError wraps the text of a command-line mistake as an E_INVALIDARG
 * error for the commands to return.
 */
#include "commands/subcommand.h"

#include "commands/windows_tools.h"
#include "commands/query.h"
#include "commands/run.h"
#include "commands/status.h"
#include "commands/thresholds.h"

namespace host {

std::vector<std::unique_ptr<Subcommand>> MakeSubcommands() {
  std::vector<std::unique_ptr<Subcommand>> table;
  table.push_back(std::make_unique<RunSubcommand>());
  table.push_back(std::make_unique<ThresholdsSubcommand>());
  table.push_back(std::make_unique<QuerySubcommand>());
  table.push_back(std::make_unique<MofcompSubcommand>());
  table.push_back(std::make_unique<RegSubcommand>());
  table.push_back(std::make_unique<StatusSubcommand>());
  return table;
}

wbem::Error UsageError(std::string line) { return wbem::MakeError(E_INVALIDARG, std::move(line)); }

}  // namespace host
