// Who administers this machine, in POSIX terms: root, the account this process runs as (the
// service itself, which stands for LocalSystem), and the members of the administrators'
// group the machine's configuration names. Linux-facing API for the WMI service, the host's
// endpoints and tests; module code never includes this.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// Where the machine names its administrators' group: a REG_SZ value under HKEY_LOCAL_MACHINE.
inline constexpr char16_t kAdministratorsGroupKey[] = u"SOFTWARE\\wmihost\\Accounts";
inline constexpr char16_t kAdministratorsGroupValue[] = u"AdministratorsGroup";
inline constexpr char kDefaultAdministratorsGroup[] = "sudo";

// The group the configuration names, or "sudo" when it names none. Read on every call, so a
// change applies to the next decision.
std::string AdministratorsGroup();

// Whether `uid`'s account belongs to `group` (as its primary group or a supplementary one,
// as the account database lists them). False for an unknown account or group.
bool IsMemberOfGroup(uid_t uid, std::string_view group);

// root, this process's own account, or a member of AdministratorsGroup().
bool IsAdministratorAccount(uid_t uid);

}  // namespace platform
