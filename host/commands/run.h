// `wmihost run`: the subcommand's options on the command line; the run itself is
// RunMonitorCommand().
#pragma once

#include "commands/subcommand.h"
#include "run_command.h"

namespace host {

class RunSubcommand final : public SubcommandWith<RunOptions> {
 public:
  CLI::App* Define(CLI::App& app) override;
  wbem::Status Finish() override;
  int Run(Console& console) override;

 private:
  std::string format_ = "text";
  double paceSeconds_ = 0;
};

}  // namespace host
