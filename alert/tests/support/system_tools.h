// The system's own tools, for the tests that compare with them on purpose.
#pragma once

#include <string>

namespace alerttest {

// Standard output of a shell command; a command that cannot be started fails the test.
std::string CommandOutput(const std::string& command);

// The addresses `ip -j address` reports for the interfaces that are up and of Ethernet type
// (wireless ones excluded), in its order, link-local IPv6 with "%" and the interface index;
// as "{a|b}".
std::string UpEthernetAddressesText();

// The host's fully qualified name as `hostname -f` reports it.
std::string FullyQualifiedHostName();

}  // namespace alerttest
