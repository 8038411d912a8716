// `wmihost thresholds list|set|remove|default|ignore`: the per-disk thresholds and the watch
// policies' short forms, changed here or, for another account, by the running service (list,
// set and remove; the policy commands run in the owner's process only).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "commands/subcommand.h"

namespace host {

struct ThresholdsOptions {
  enum class Action { List, Set, Remove, Default, Ignore };
  Action action = Action::List;
  std::string disk;  // set, remove; the mount-point pattern for ignore
  uint32_t warning = 0, critical = 0;  // set, default
};

class ThresholdsSubcommand final : public SubcommandWith<ThresholdsOptions> {
 public:
  CLI::App* Define(CLI::App& app) override;
  // Reads the two percentages and checks them as a pair; a disk name must not be empty.
  wbem::Status Finish() override;
  std::optional<endpoints::Request> RequestForService() const override;
  int Run(Console& console) override;

 private:
  CLI::App* list_ = nullptr;
  CLI::App* set_ = nullptr;
  CLI::App* remove_ = nullptr;
  CLI::App* default_ = nullptr;
  CLI::App* ignore_ = nullptr;
  std::string warning_, critical_;  // checked by Finish()
};

}  // namespace host
