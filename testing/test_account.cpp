#include "testing/test_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/child_process.h"

namespace qxtesting {
namespace {

// useradd and friends take a lock on /etc/passwd and give up at once when another test holds
// it: a few tries, a little apart.
bool RunTool(const std::string& tool, const std::vector<std::string>& args) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const pid_t pid = SpawnChild(tool, args);
    if (pid < 0) return false;
    const int code = WaitExit(pid);
    if (code == 0) return true;
    if (code == 127) return false;  // no such tool
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
  }
  return false;
}

std::string UniqueName(const std::string& tag) { return "qx" + tag + std::to_string(getpid()); }

std::string NotRoot() { return "making local accounts needs root"; }

}  // namespace

std::unique_ptr<ScopedTestAccount> ScopedTestAccount::Create(const std::string& tag,
                                                             const std::vector<std::string>& groups,
                                                             std::string& whyNot) {
  if (geteuid() != 0) {
    whyNot = NotRoot();
    return nullptr;
  }
  const std::string name = UniqueName(tag);
  std::vector<std::string> args{"--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin"};
  if (!groups.empty()) {
    std::string list;
    for (const std::string& g : groups) list += (list.empty() ? "" : ",") + g;
    args.insert(args.end(), {"--groups", list});
  }
  args.push_back(name);
  if (!RunTool("/usr/sbin/useradd", args)) {
    whyNot = "useradd could not make the account " + name;
    return nullptr;
  }
  const passwd* entry = getpwnam(name.c_str());
  if (!entry) {
    RunTool("/usr/sbin/userdel", {name});
    whyNot = "the account " + name + " was made but cannot be found";
    return nullptr;
  }
  return std::unique_ptr<ScopedTestAccount>(new ScopedTestAccount(name, entry->pw_uid, entry->pw_gid));
}

ScopedTestAccount::~ScopedTestAccount() { RunTool("/usr/sbin/userdel", {mName}); }

std::unique_ptr<ScopedTestGroup> ScopedTestGroup::Create(const std::string& tag, std::string& whyNot) {
  if (geteuid() != 0) {
    whyNot = NotRoot();
    return nullptr;
  }
  const std::string name = UniqueName(tag);
  if (!RunTool("/usr/sbin/groupadd", {name})) {
    whyNot = "groupadd could not make the group " + name;
    return nullptr;
  }
  return std::unique_ptr<ScopedTestGroup>(new ScopedTestGroup(name));
}

ScopedTestGroup::~ScopedTestGroup() { RunTool("/usr/sbin/groupdel", {mName}); }

int RunAs(const ScopedTestAccount& account, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (initgroups(account.name().c_str(), account.gid()) != 0 || setgid(account.gid()) != 0 ||
        setuid(account.uid()) != 0)
      _exit(255);
    _exit(body());
  }
  const int code = WaitExit(pid);
  return code == 255 ? -1 : code;
}

}  // namespace qxtesting
