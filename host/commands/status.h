// `wmihost status`: what is registered, the watched disks and the log's place. The smallest
// subcommand: no options of its own.
#pragma once

#include <ostream>

#include "commands/subcommand.h"

namespace host {

class StatusSubcommand final : public Subcommand {
 public:
  CLI::App* Define(CLI::App& app) override;
  std::optional<endpoints::Request> RequestForService() const override;
  int Run(Console& console) override;
};

}  // namespace host
