// `wmihost run`: the subcommand's options on the command line; the run itself is
// RunMonitorCommand().
#pragma once

#include "commands/subcommand.h"
#include "run_command.h"

namespace host {

class RunSubcommand final : public Subcommand {
 public:
  CLI::App* Define(CLI::App& app) override;
  wbem::Status Finish() override;
  int Run(Console& console) override;

  const RunOptions& options() const { return options_; }

 private:
  RunOptions options_;
  std::string format_ = "text";
};

}  // namespace host
