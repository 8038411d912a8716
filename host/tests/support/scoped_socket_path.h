// The local socket at a path the test chooses, for the tests where another account reaches
// the running service.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace host::testing {

// The socket at a path the test chooses, in a folder every account can reach: both the service
// and the other account's command find it through WMIHOST_SOCKET.
class ScopedSocketPath {
 public:
  ScopedSocketPath() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qxsockdir-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/wmihost.sock";
    setenv("WMIHOST_SOCKET", path_.c_str(), 1);
  }
  ~ScopedSocketPath() {
    unsetenv("WMIHOST_SOCKET");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }
  // The folder, every account's to read: for files the other account's programs read.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
};

}  // namespace host::testing
