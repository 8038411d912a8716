/*
 * Starts child processes with fork and exec and turns the way they end into one number. The pid
 * from SpawnChild goes to WaitExit, which also reaps the child. The caller owns the pipe end it
 * receives and closes it.
 */
#include "testing/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qxtesting {

std::string BuildPath(const std::string& relative) {
  const char* build = std::getenv("QX_BUILD_DIR");
  return std::string(build ? build : ".") + "/" + relative;
}

pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args, int* stdoutRead) {
  int fds[2] = {-1, -1};
  if (stdoutRead && pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Everything the child needs is built before fork: after it, only dup2, exec and _exit.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 lacks close-on-exec, so stdout survives execv while both original pipe
    // ends close.
    if (stdoutRead) dup2(fds[1], STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails, so a program that can't be run shows up as exit code 127 from
    // WaitExit, not as -1 here.
    _exit(127);
  }
  if (stdoutRead) {
    // While the parent kept a writing end open, reading the pipe would never reach end of file.
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
    } else {
      *stdoutRead = fds[0];
    }
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace qxtesting
