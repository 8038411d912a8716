// Runs wmihost as a child process with a machine root of its own, as a user would.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host::testing {

struct Finished {
  int exitCode = -1;  // -signal when killed by one
  std::string out, err;
};

// Writes `text` to `dir`/`name` and returns the path.
std::string WriteTextFile(const std::string& dir, const std::string& name, const std::string& text);

// The wmihost binary of this build.
std::string WmihostPath();

// Environment variables a child gets besides this process's own: name, value.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs to completion; stdin is empty.
Finished RunWmihost(const std::vector<std::string>& args, const std::string& root, const Environment& extra = {});

// Any other program (a build tool, a system tool) run the same way; `program` is a path.
Finished RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                    const Environment& extra = {});

// Whether a Running child's standard output is read while it runs, or left to fill up as
// for a reader that stopped reading.
enum class Stdout { Read, Unread };

// The same as another account: only its own primary group, HOME=/.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
};
Finished RunWmihostAs(const Identity& who, const std::vector<std::string>& args, const std::string& root,
                      const Environment& extra = {});
// Any other program the same way as another account.
Finished RunProgramAs(const std::string& program, const Identity& who, const std::vector<std::string>& args,
                      const std::string& root, const Environment& extra = {});

// A wmihost that keeps running; its output is read line by line.
class Running {
 public:
  Running(const std::vector<std::string>& args, const std::string& root, Stdout stdoutReading = Stdout::Read,
          const Environment& extra = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Reads stdout (or stderr) until a line containing `text` arrives; false at the end of the
  // stream or after `timeoutMs` (a bound against a hung child, not a wait for an event).
  bool WaitForOut(const std::string& text, int timeoutMs, std::string* line = nullptr);
  bool WaitForErr(const std::string& text, int timeoutMs, std::string* line = nullptr);
  void Signal(int sig);
  pid_t pid() const { return pid_; }
  // Waits for the exit; the rest of both streams is collected.
  Finished Wait();
  // The same for at most `timeoutMs`, without reading an unread stdout until the exit; null,
  // with the child killed, when it has not exited by then.
  std::optional<Finished> WaitWithin(int timeoutMs);

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;  // read, not yet split into lines
    std::string seen;    // whole lines already looked at
  };
  // Reads both streams, so a child writing much to the one not waited on never blocks.
  bool WaitFor(Stream& wanted, const std::string& text, int timeoutMs, std::string* line);
  // Waits at most `timeoutMs` for either stream to have data or close, and takes what it has:
  // false when nothing came in time.
  bool ReadReadyStreams(int timeoutMs);
  pid_t pid_ = -1;
  bool readOut_ = true;
  Stream out_, err_;
};

}  // namespace host::testing
