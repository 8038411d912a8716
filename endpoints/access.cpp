/*
 * Settles whether a caller may run an operation and words the refusal when not. RefusalFor lets
 * reads and administrators through, and otherwise builds a message around the caller's name, in
 * the form AccountName gives.
 */
#include "endpoints/access.h"

#include <pwd.h>

#include <vector>

namespace endpoints {

bool ChangesAnything(Operation operation) {
  switch (operation) {
    case Operation::ThresholdsSet:
    case Operation::ThresholdsRemove:
      return true;
    case Operation::Status:
    case Operation::ThresholdsList:
    case Operation::Query:
      return false;
  }
  // Reached only by a value that matches no case; counting it as a change demands an
  // administrator.
  return true;
}

std::optional<std::string> RefusalFor(Operation operation, const Caller& caller, const std::string& administratorsGroup) {
  if (caller.administrator || !ChangesAnything(operation)) return std::nullopt;
  return "access denied: " + caller.name + " is not an administrator of this machine (root, the service's account " +
         "or a member of group '" + administratorsGroup + "'); any account may read, only administrators may " +
         "change anything";
}

std::string AccountName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0 but leaves `found` null, so both are checked.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && entry.pw_name) {
    return std::string("account '") + entry.pw_name + "'";
  }
  return "uid " + std::to_string(uid);
}

}  // namespace endpoints
