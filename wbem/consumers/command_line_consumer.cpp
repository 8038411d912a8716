// CommandLineEventConsumer: runs a program for each event. CommandLineTemplate is split into
// arguments by CommandLineToArgvW's rules before anything is expanded, and each argument is
// expanded on its own: no value of an event can add an argument or a command, and nothing goes
// through a shell. The program gets a clean environment, /dev/null as standard input and
// output, its own process group (killed whole after KillTimeout), and its error output is
// kept (the first lines) for the diagnostic log with its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <holders.h>
#include <machine.h>
#include <shellapi.h>
#include <utf.h>

#include "wbem/consumers/standard_consumer.h"
#include "wbem/consumers/template.h"
#include "wbem/object/names.h"

namespace wbem::consumers {
namespace {

constexpr char kSearchPath[] = "/usr/local/bin:/usr/bin:/bin";
constexpr size_t kErrorLines = 5;
constexpr size_t kErrorBytes = 2048;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Result<std::vector<std::u16string>> SplitCommandLine(const std::u16string& line) {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  if (!argv) return MakeError(WBEM_E_OUT_OF_MEMORY, "CommandLineTemplate could not be split");
  std::vector<std::u16string> out(argv, argv + n);
  LocalFree(argv);
  return out;
}

bool IsPathLike(std::u16string_view program) { return program.find_first_of(u"/\\:") != std::u16string_view::npos; }

// The program's file: a path as given (Windows or POSIX), a bare name from the search path.
Result<std::string> ResolveProgram(const std::u16string& program) {
  if (program.empty()) return MakeError(WBEM_E_INVALID_PARAMETER, "CommandLineTemplate: no program to run");
  std::string found;
  if (IsPathLike(program)) {
    found = platform::MapWindowsPath(program);
  } else {
    const std::string name = platform::ToUtf8(program);
    std::string dirs = kSearchPath;
    for (size_t start = 0; start <= dirs.size();) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      start = end + 1;
    }
  }
  struct stat st {};
  if (found.empty() || ::stat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(found.c_str(), X_OK) != 0)
    return MakeError(WBEM_E_INVALID_PARAMETER, "the program " + platform::ToUtf8(program) + " does not exist or cannot be run");
  return found;
}

struct Run {
  int status = 0;
  bool killed = false;
  bool cancelled = false;  // killed because the service stops
  std::string errorOutput;  // the first lines
  size_t lines = 0;
};

// Keeps the first lines of the error output; the rest is read and dropped.
void Keep(Run& run, const char* data, size_t n) {
  for (size_t i = 0; i < n && run.lines < kErrorLines && run.errorOutput.size() < kErrorBytes; ++i) {
    run.errorOutput.push_back(data[i]);
    if (data[i] == '\n') ++run.lines;
  }
}

class CommandLineConsumer final : public StandardConsumer {
 public:
  CommandLineConsumer(std::u16string name, std::u16string program, std::vector<StringTemplate> args,
                      std::string workingDirectory, uint64_t killTimeout, Diagnostics log)
      : mName(std::move(name)),
        mProgram(std::move(program)),
        mArgs(std::move(args)),
        mWorkingDirectory(std::move(workingDirectory)),
        mKillTimeout(killTimeout),
        mLog(std::move(log)),
        mCancel(::eventfd(0, EFD_CLOEXEC)) {}

  void cancel() override {
    const uint64_t one = 1;
    if (mCancel.fd >= 0 && ::write(mCancel.fd, &one, sizeof one) < 0) {
      // Nothing more to do: the command then runs until its KillTimeout.
    }
  }

  Status deliver(const Object& event) override {
    std::vector<std::string> argv;
    for (const StringTemplate& arg : mArgs) argv.push_back(platform::ToUtf8(arg.expand(event)));
    std::u16string program = mProgram.empty() ? platform::ToUtf16(argv.empty() ? "" : argv[0]) : mProgram;
    auto file = ResolveProgram(program);
    if (!file.ok()) return file.error();
    auto run = Start(*file, argv);
    if (!run.ok()) return run.error();
    std::string what = *file;
    if (run->cancelled) {
      what += " was killed: the service is stopping";
    } else if (run->killed) {
      what += " ran longer than KillTimeout (" + std::to_string(mKillTimeout) + " s) and was killed";
    } else if (WIFEXITED(run->status)) {
      what += " exited with status " + std::to_string(WEXITSTATUS(run->status));
    } else {
      what += " ended by signal " + std::to_string(WTERMSIG(run->status));
    }
    std::string errors = run->errorOutput;
    while (!errors.empty() && errors.back() == '\n') errors.pop_back();
    for (char& c : errors)
      if (c == '\n') c = '|';
    if (!errors.empty()) what += "; error output: " + errors;
    if (mLog) mLog("command line consumer " + ToUtf8(mName) + ": " + what);
    if (run->killed || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return MakeError(WBEM_E_FAILED, what);
    return Ok();
  }

 private:
  Result<Run> Start(const std::string& file, std::vector<std::string> argv) {
    if (argv.empty()) argv.push_back(file);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return MakeError(WBEM_E_FAILED, std::string("pipe: ") + std::strerror(errno));
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!mWorkingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, mWorkingDirectory.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);  // the service blocks its stop signals; the child must not
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string path = std::string("PATH=") + kSearchPath;
    char* env[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, file.c_str(), &actions, &attr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return MakeError(WBEM_E_FAILED, "cannot start " + file + ": " + std::strerror(rc));
    writeEnd.reset();
    return Wait(pid, readEnd.fd);
  }

  // Reads the error output until the process ends or KillTimeout passes.
  Run Wait(pid_t pid, int errorFd) {
    Run run;
    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(mKillTimeout);
    bool open = true, exited = false;
    while (!exited) {
      int timeout = -1;
      if (mKillTimeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd fds[3] = {{pidFd.fd, POLLIN, 0}, {open ? errorFd : -1, POLLIN, 0}, {mCancel.fd, POLLIN, 0}};
      const int n = ::poll(fds, 3, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[2].revents) {
        ::kill(-pid, SIGKILL);
        run.killed = true;
        run.cancelled = fds[2].revents != 0;
        break;
      }
      if (fds[1].revents) {
        char buf[512];
        const ssize_t got = ::read(errorFd, buf, sizeof buf);
        if (got > 0) {
          Keep(run, buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          open = false;
        }
      }
      if (fds[0].revents) exited = true;
      // Without a pidfd (an old kernel) the end of the error output stands for the exit.
      if (pidFd.fd < 0 && !open) exited = true;
    }
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    // A grandchild left running in the group would hold nothing of ours: the pipe's reader goes.
    if (!run.killed) ::kill(-pid, SIGKILL);
    return run;
  }

  std::u16string mName;
  std::u16string mProgram;  // ExecutablePath, or empty: the first argument
  std::vector<StringTemplate> mArgs;
  std::string mWorkingDirectory;
  uint64_t mKillTimeout;
  Diagnostics mLog;
  Fd mCancel;  // an eventfd: readable once the service stops and will not wait any longer
};

}  // namespace

Result<std::unique_ptr<StandardConsumer>> MakeCommandLineConsumer(const Object& instance, Diagnostics log) {
  const std::u16string line = StringProperty(instance, u"CommandLineTemplate");
  const std::u16string executable = StringProperty(instance, u"ExecutablePath");
  if (line.empty() && executable.empty())
    return MakeError(WBEM_E_ILLEGAL_NULL, "CommandLineTemplate: a command line consumer needs a command");
  if (auto whole = StringTemplate::Parse(line); !whole.ok())
    return MakeError(WBEM_E_INVALID_PARAMETER, DescribeTemplateError(u"CommandLineTemplate", whole.error()));
  std::vector<StringTemplate> args;
  if (!line.empty()) {
    auto split = SplitCommandLine(line);
    if (!split.ok()) return split.error();
    for (const auto& text : *split) {
      auto arg = StringTemplate::Parse(text);
      if (!arg.ok()) return MakeError(WBEM_E_INVALID_PARAMETER, DescribeTemplateError(u"CommandLineTemplate", arg.error()));
      args.push_back(std::move(*arg));
    }
  }
  // A program named without a placeholder must exist now; one made from the event is found
  // when it runs.
  std::u16string program = executable;
  if (program.empty()) {
    auto split = SplitCommandLine(line);
    if (split.ok() && !split->empty()) program = split->front();
  }
  if (program.find(u'%') == std::u16string::npos) {
    auto file = ResolveProgram(program);
    if (!file.ok()) {
      return MakeError(WBEM_E_INVALID_PARAMETER,
                  std::string(executable.empty() ? "CommandLineTemplate" : "ExecutablePath") + ": " + file.error().message);
    }
  }
  std::string directory;
  if (auto wd = StringProperty(instance, u"WorkingDirectory"); !wd.empty()) {
    directory = platform::MapWindowsPath(wd);
    struct stat st {};
    if (directory.empty() || ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return MakeError(WBEM_E_INVALID_PARAMETER, "WorkingDirectory: " + ToUtf8(wd) + " is not a folder");
  }
  return std::unique_ptr<StandardConsumer>(new CommandLineConsumer(StringProperty(instance, u"Name"), executable,
                                                                   std::move(args), std::move(directory),
                                                                   UnsignedProperty(instance, u"KillTimeout"),
                                                                   std::move(log)));
}

}  // namespace wbem::consumers
