// Who is asking: HTTP Basic credentials checked against the machine's accounts through PAM
// (service "wmihost"), and whether the account administers this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "endpoints/access.h"
#include "wbem/object/result.h"

namespace endpoints::wsman {

inline constexpr char kPamService[] = "wmihost";
// Test hook: a folder of PAM service files used instead of the system's (pam_start_confdir),
// so a test can check passwords of its own. Never set in a deployment.
inline constexpr char kPamConfdirVariable[] = "WMIHOST_PAM_CONFDIR";

struct Credentials {
  std::string user, password;
};

// "Basic dXNlcjpwYXNz" to its user and password; nullopt when the header is not that.
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

// The caller, when PAM accepts the password and the account; the error says only that the
// login failed (which of the two is not told to the network).
wbem::Result<Caller> Login(const Credentials& credentials);

}  // namespace endpoints::wsman
