#include "commands/windows_tools.h"

#include <CLI/CLI.hpp>

#include "commands/service_access.h"
#include "exit_codes.h"
#include "mofcomp_command.h"
#include "reg_command.h"

namespace host {

CLI::App* WindowsToolSubcommand::Define(CLI::App& app) {
  app_ = app.add_subcommand(name_, description_);
  app_->prefix_command();
  app_->set_help_flag();
  app_->set_help_all_flag();
  return app_;
}

wbem::Status WindowsToolSubcommand::Finish() {
  args_ = app_->remaining();
  return wbem::Ok();
}

// The registry is there without the service, so an administrator can mend a machine whose
// service does not start.
int RegSubcommand::Run(Console& console) { return RunRegCommand(args_, console.in, console.out, console.err); }

int MofcompSubcommand::Run(Console& console) {
  auto session = OpenSessionFor("mofcomp", console.err);
  if (!session) return kExitFailed;
  return RunMofcompCommand(args_, console.out, console.err);
}

}  // namespace host
