// `wmihost query`: runs a WQL query and prints the instances, here or, for another account,
// in the running service.
#pragma once

#include <ostream>
#include <string>

#include "commands/subcommand.h"

namespace host {

struct QueryOptions {
  std::string queryNamespace = "root\\CIMv2";
  bool queryJson = false;
  std::string wql;
};

class QuerySubcommand final : public SubcommandWith<QueryOptions> {
 public:
  CLI::App* Define(CLI::App& app) override;
  std::optional<endpoints::Request> RequestForService() const override;
  int Run(Console& console) override;

 private:
  std::string format_ = "mof";
};

}  // namespace host
