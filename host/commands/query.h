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

QueryOptions QueryFromRequest(const endpoints::Request& request);

// Runs against a service this process already runs (COM started on the calling thread).
int QueryOnService(const QueryOptions& options, std::ostream& out, std::ostream& err);

class QuerySubcommand final : public SubcommandWith<QueryOptions> {
 public:
  CLI::App* Define(CLI::App& app) override;
  wbem::Status Finish() override;
  std::optional<endpoints::Request> RequestForService() const override;
  int Run(Console& console) override;

 private:
  std::string format_ = "mof";
};

}  // namespace host
