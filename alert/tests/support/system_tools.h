// The system's own tools, for the tests that compare with them on purpose.
#pragma once

#include <string>

namespace alerttest {

// Standard output of a shell command; a command that cannot be started fails the test.
std::string CommandOutput(const std::string& command);

// The running kernel's release as uname reports it, the build 0 when it has none.
struct KernelRelease {
  unsigned long major = 0, minor = 0, build = 0;
  std::string Text() const;  // "major.minor.build"
};
KernelRelease RunningKernel();

// The addresses `ip -j address` reports for the interfaces that are up and of Ethernet type
// (wireless ones excluded), in its order, link-local IPv6 with "%" and the interface index;
// as "{a|b}".
std::string UpEthernetAddressesText();

// The host's fully qualified name as `hostname -f` reports it.
std::string FullyQualifiedHostName();

}  // namespace alerttest
