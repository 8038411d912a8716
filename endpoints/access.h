// Who may do what through the service's endpoints, the rule the service applies to its
// subscribers: any account may read; only an administrator may change anything.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "endpoints/protocol.h"

namespace endpoints {

struct Caller {
  uid_t uid = 0;
  std::string name;  // as messages name it: "account 'alice'", or "uid 1234" without an entry
  bool administrator = false;
};

bool ChangesAnything(Operation operation);

// nullopt when `caller` may run `operation`; otherwise the refusal for people, naming the
// account and the rule. `administratorsGroup` is the group the machine names.
std::optional<std::string> RefusalFor(Operation operation, const Caller& caller, const std::string& administratorsGroup);

// How messages name the account behind `uid`: "account 'alice'", or "uid 1234".
std::string AccountName(uid_t uid);

}  // namespace endpoints
