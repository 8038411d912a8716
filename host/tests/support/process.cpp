/*
 * Starts programs as child processes with stdout and stderr on pipes, and collects their text and
 * exit code. The functions that run to completion meet in RunToEnd, which spawns, drains both
 * pipes and only then reaps the child. That order matters, because a child blocked on a full pipe
 * would never exit. Running uses the same Spawn but reads in steps, keeping per stream the lines
 * already looked at and the bytes still waiting, and Wait joins these with what is left.
 */
#include "process.h"

#include "testing/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <cstring>

namespace host::testing {

std::string WriteTextFile(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before a child can be given the path. A file of that name is overwritten.
  std::ofstream(path) << text;
  return path;
}

std::string WmihostPath() { return qxtesting::BuildPath("host/wmihost"); }

namespace {

// This process's environment with WMIHOST_ROOT and `extra` set, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(const std::string& root, const Environment& extra) {
  Environment wanted = extra;
  wanted.emplace_back("WMIHOST_ROOT", root);
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // Whole names are compared, so a wanted PATH drops an inherited "PATH=/bin" but keeps
    // "PATH_X=1". Dropping the inherited entry keeps the child from seeing two values for one
    // name.
    const bool replaced = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : wanted) out.push_back(name + "=" + value);
  return out;
}

// Returns the child's pid and the read ends of its pipes, which the caller must close. It returns
// -1 when the pipes or the fork fail. A null `who` keeps the current account. `path` is taken by
// value because argv needs a writable pointer to it.
pid_t Spawn(std::string path, const std::vector<std::string>& args, const std::string& root,
            const Environment& extra, int& out, int& err, const Identity* who = nullptr) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of executed children. The copies dup2 makes on 1 and
  // 2 do not carry the flag, so they survive execve.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built before fork: after it, the child only duplicates descriptors and executes.
  std::vector<std::string> environment = ChildEnvironment(root, extra);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Groups first: once the account is taken, root's rights to change them are gone.
    if (who && (setgroups(0, nullptr) != 0 || setgid(who->gid) != 0 || setuid(who->uid) != 0)) _exit(126);
    // Returns only on failure. The child then leaves with 127, against 126 when the account could
    // not be changed, and _exit skips the exit handlers and stdio buffers copied from the parent.
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never see the end of the stream after
  // the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  out = outPipe[0];
  err = errPipe[0];
  return pid;
}

// Folds a wait status into one number: exit(3) gives 3, and death by SIGKILL, signal 9, gives -9.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Reads both pipes in turn until each has ended, since emptying one first could leave the child
// blocked on the other. It closes both descriptors, so callers must not use them again. A negative
// descriptor counts as already ended.
void DrainBoth(int out, int err, std::string& outText, std::string& errText) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = (out >= 0) + (err >= 0);
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the ended stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? outText : errText).append(buffer, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace

Finished RunWmihost(const std::vector<std::string>& args, const std::string& root, const Environment& extra) {
  return RunWmihostAs(Identity{getuid(), getgid()}, args, root, extra);
}

namespace {

Finished RunToEnd(const std::string& program, const Identity& who, const std::vector<std::string>& args,
                  const std::string& root, const Environment& extra) {
  Finished f;
  int out = -1, err = -1;
  // The account is switched only when it differs, because setgroups needs privileges that an
  // ordinary test run lacks.
  const bool another = who.uid != getuid() || who.gid != getgid();
  Environment environment = extra;
  if (another) environment.emplace_back("HOME", "/");
  const pid_t pid = Spawn(program, args, root, environment, out, err, another ? &who : nullptr);
  // No child was started, so the result keeps exit code -1 and empty texts.
  if (pid < 0) return f;
  DrainBoth(out, err, f.out, f.err);
  int status = 0;
  waitpid(pid, &status, 0);
  f.exitCode = ExitCodeOf(status);
  return f;
}

}  // namespace

Finished RunWmihostAs(const Identity& who, const std::vector<std::string>& args, const std::string& root,
                      const Environment& extra) {
  return RunToEnd(WmihostPath(), who, args, root, extra);
}

Finished RunProgramAs(const std::string& program, const Identity& who, const std::vector<std::string>& args,
                      const std::string& root, const Environment& extra) {
  return RunToEnd(program, who, args, root, extra);
}

Finished RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                    const Environment& extra) {
  return RunToEnd(program, Identity{getuid(), getgid()}, args, root, extra);
}

Running::Running(const std::vector<std::string>& args, const std::string& root, Stdout stdoutReading,
                 const Environment& extra)
    : readOut_(stdoutReading == Stdout::Read) {
  pid_ = Spawn(WmihostPath(), args, root, extra, out_.fd, err_.fd);
}

Running::~Running() {
  if (pid_ > 0) {
    // The kill comes first so that the wait ends soon, and the wait keeps a zombie from staying
    // behind. After Wait, pid_ is -1 and both steps are skipped.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_.fd >= 0) close(out_.fd);
  if (err_.fd >= 0) close(err_.fd);
}

bool Running::WaitFor(Stream& wanted, const std::string& text, int timeoutMs, std::string* line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end;
    // Buffered lines are checked before the deadline, so a line that has already arrived is found
    // even with a timeout of 0. Lines up to and including the match move to `seen`, and the next
    // call starts after them. A last line without a newline is not matched.
    while ((end = wanted.buffer.find('\n')) != std::string::npos) {
      std::string one = wanted.buffer.substr(0, end);
      wanted.buffer.erase(0, end + 1);
      wanted.seen += one + "\n";
      if (one.find(text) != std::string::npos) {
        if (line) *line = one;
        return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || wanted.fd < 0) return false;
    if (!ReadReadyStreams(static_cast<int>(left.count()))) return false;
  }
}

bool Running::ReadReadyStreams(int timeoutMs) {
  Stream* streams[2] = {&out_, &err_};
  // An unread stdout is passed as -1, which poll ignores, so its pipe is left to fill.
  pollfd fds[2] = {{readOut_ ? out_.fd : -1, POLLIN, 0}, {err_.fd, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[4096];
    const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
    if (n <= 0) {
      close(fds[i].fd);
      streams[i]->fd = -1;
    } else {
      streams[i]->buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  return true;
}

bool Running::WaitForOut(const std::string& text, int timeoutMs, std::string* line) {
  return WaitFor(out_, text, timeoutMs, line);
}

bool Running::WaitForErr(const std::string& text, int timeoutMs, std::string* line) {
  return WaitFor(err_, text, timeoutMs, line);
}

void Running::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<Finished> Running::WaitWithin(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The streams close when the child exits; reading what is read keeps it from blocking on them.
  while (err_.fd >= 0 || (readOut_ && out_.fd >= 0)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadReadyStreams(static_cast<int>(left.count()))) {
      // Killing first lets the drain in Wait reach the end of the streams.
      kill(pid_, SIGKILL);
      Wait();
      return std::nullopt;
    }
  }
  return Wait();
}

Finished Running::Wait() {
  Finished f;
  std::string outRest, errRest;
  DrainBoth(out_.fd, err_.fd, outRest, errRest);
  // DrainBoth has closed these numbers, and the system may hand them out again, so the destructor
  // must not close them.
  out_.fd = err_.fd = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  // The reaped pid may be reused, so Signal and the destructor must find nothing to signal.
  pid_ = -1;
  f.exitCode = ExitCodeOf(status);
  // Lines already looked at, then unsplit bytes, then the rest: the order in which the child wrote
  // them.
  f.out = out_.seen + out_.buffer + outRest;
  f.err = err_.seen + err_.buffer + errRest;
  return f;
}

}  // namespace host::testing
