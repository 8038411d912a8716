// The commands the running service answers for other accounts (other_accounts.cpp): each runs
// against a service this process already runs, with COM started on the calling thread, and
// prints what the command would print.
#pragma once

#include <ostream>

#include "commands/query.h"
#include "commands/thresholds.h"

namespace host {

int StatusOnService(std::ostream& out, std::ostream& err);

ThresholdsOptions ThresholdsFromRequest(const endpoints::Request& request);
int ThresholdsOnService(const ThresholdsOptions& options, std::ostream& out, std::ostream& err);

QueryOptions QueryFromRequest(const endpoints::Request& request);
int QueryOnService(const QueryOptions& options, std::ostream& out, std::ostream& err);

}  // namespace host
