// What the administrator's subcommands share: the machine's session and a namespace of its
// service, each failure reported on `err` as "wmihost SUBCOMMAND: ...".
#pragma once

#include <memory>
#include <ostream>
#include <string_view>

#include <holders.h>
#include <wbemcli.h>

#include "session.h"

namespace host {

// Opens the machine's session for a subcommand.
std::unique_ptr<Session> OpenSessionFor(const char* subcommand, std::ostream& err);

// Connects to `ns` of the service this process has started or runs.
bool Connect(const char* subcommand, std::string_view ns, com_ptr<IWbemServices>& services, std::ostream& err);

}  // namespace host
