// The exit codes of every wmihost subcommand, `reg` and `mofcomp` included. Scripts test
// these numbers, so they never change.
#pragma once

namespace host {

inline constexpr int kExitOk = 0;
// The command ran and did not do what was asked (a missing key, a refused change, no service).
inline constexpr int kExitFailed = 1;
// The command line was wrong; nothing was done.
inline constexpr int kExitUsage = 2;

}  // namespace host
