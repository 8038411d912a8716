/*
 * Makes a group or an account by running the system's own tools as child processes, and deletes it
 * the same way. Both constructors first check for root, then run the tool, and leave a skip reason
 * where they stop; the destructors act only when the tool succeeded.
 */
#include "testing/test_account.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "testing/child_process.h"

namespace qxtesting {

namespace {

// Account names are at most 32 characters: "qx" + tag + pid.
std::string UniqueName(const std::string& tag) { return "qx" + tag.substr(0, 12) + std::to_string(getpid()); }

// Gives -1 when the tool is absent or cannot be started, so callers need only compare with 0.
int RunTool(const std::string& tool, const std::vector<std::string>& args) {
  if (access(tool.c_str(), X_OK) != 0) return -1;
  const pid_t pid = SpawnChild(tool, args);
  return pid < 0 ? -1 : WaitExit(pid);
}

std::string NeedsRootReason(const char* what) {
  return geteuid() != 0 ? std::string("making ") + what + " needs root" : std::string();
}

}  // namespace

ScopedTestGroup::ScopedTestGroup(const std::string& tag) : mName(UniqueName(tag)) {
  mSkipReason = NeedsRootReason("a test group");
  if (!mSkipReason.empty()) return;
  if (RunTool("/usr/sbin/groupadd", {mName}) != 0) {
    mSkipReason = "groupadd " + mName + " failed";
    return;
  }
  mMade = true;
}

ScopedTestGroup::~ScopedTestGroup() {
  if (mMade) RunTool("/usr/sbin/groupdel", {mName});
}

// Tag "reader" in process 4242 gives "qxreader4242", so two live accounts of one process need
// different tags. A `group` must exist already, or useradd fails.
ScopedTestAccount::ScopedTestAccount(const std::string& tag, const std::string& group) : mName(UniqueName(tag)) {
  mSkipReason = NeedsRootReason("a test account");
  if (!mSkipReason.empty()) return;
  std::vector<std::string> args{"--system", "--no-create-home", "--shell", "/usr/sbin/nologin"};
  if (!group.empty()) args.insert(args.end(), {"--groups", group});
  args.push_back(mName);
  if (RunTool("/usr/sbin/useradd", args) != 0) {
    mSkipReason = "useradd " + mName + " failed";
    return;
  }
  // Set before the lookup: if that fails, the object tests false but the destructor still deletes
  // the account.
  mMade = true;
  if (const passwd* entry = getpwnam(mName.c_str())) {
    mUid = entry->pw_uid;
    mGid = entry->pw_gid;
  } else {
    mSkipReason = "useradd made " + mName + " but it cannot be looked up";
  }
}

ScopedTestAccount::~ScopedTestAccount() {
  if (mMade) RunTool("/usr/sbin/userdel", {mName});
}

}  // namespace qxtesting
