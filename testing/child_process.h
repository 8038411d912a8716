// Child processes for multi-process tests: started with fork and exec, inheriting the
// environment (and so the test's machine root).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qxtesting {

// A file the build made, under $QX_BUILD_DIR (the current directory when unset).
std::string BuildPath(const std::string& relative);

// Starts `program` with `args`; its stdout goes to the pipe whose reading end is stored in
// *stdoutRead when that is given. -1 when it cannot be started.
pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args, int* stdoutRead = nullptr);

// Waits for `pid`: its exit code, 128 + the signal that ended it, or -1.
int WaitExit(pid_t pid);

}  // namespace qxtesting
