// What a security descriptor means for the files that stand for objects under the root.
//
// Mapping of a DACL onto POSIX permission bits (what is enforced): the accounts that stand
// for the system itself (SY LocalSystem, BA Administrators, LS LocalService, NS
// NetworkService, CO creator owner, OW owner rights, the descriptor's owner) map to the
// file's owner, i.e. the account that runs this machine; Everyone, Authenticated Users,
// Users and Interactive (WD, AU, BU, IU) map to owner, group and others; any other account
// (Guests, Anonymous, specific SIDs) has no POSIX counterpart. Deny ACEs are applied before
// allow ACEs. A NULL DACL grants everyone everything; an empty DACL grants nothing. Not
// enforced: per-right distinctions beyond read and write, audit ACEs, inheritance, and
// anything against root (who passes every check), and the creator keeps the handle it got.
#pragma once

#include <sys/types.h>

#include "winnt.h"

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

// The mode for a new object file or file system entry. `defaultMode` applies without a
// descriptor or without a DACL. Named kernel objects ask for read and write together.
mode_t ModeFromSecurity(const SECURITY_ATTRIBUTES* attributes, mode_t defaultMode, bool needsBothReadAndWrite);

}  // namespace platform::kernel
#pragma GCC visibility pop
