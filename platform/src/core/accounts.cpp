/*
 * Decides whether a Unix account counts as an administrator. Root and the account this process
 * runs as pass at once; another uid must belong to the administrators group. That group's name is
 * read from the registry at each such check, with a built-in default when the value is unreadable
 * or empty.
 */
#include "accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utf.h"
#include "winreg.h"

namespace platform {

namespace {

// Runs a getpw*_r or getgr*_r look-up, growing the buffer while the entry does not fit (a
// group with many members can be large). False when there is no such entry.
template <class Entry, class Lookup>
bool LookUp(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 1 KiB up to 16 MiB; if the entry still does not fit, the look-up
    // reports false.
    if (error == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

}  // namespace

std::string AdministratorsGroup() {
  char16_t text[256];
  DWORD bytes = sizeof text;
  const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kAdministratorsGroupKey, kAdministratorsGroupValue,
                                      RRF_RT_REG_SZ, nullptr, text, &bytes);
  if (status != ERROR_SUCCESS || bytes < 2 * sizeof(char16_t)) return kDefaultAdministratorsGroup;
  // The byte count includes the terminator: "wheel" gives 12 bytes, 12 / 2 - 1 = 5 characters.
  return ToUtf8(std::u16string_view(text, bytes / sizeof(char16_t) - 1));
}

bool IsMemberOfGroup(uid_t uid, std::string_view group) {
  passwd account{};
  // The entry's strings point into this buffer, so it must live as long as account is used.
  std::vector<char> accountBuffer;
  if (!LookUp(account, accountBuffer, [uid](passwd* e, char* b, size_t n, passwd** r) {
        return getpwuid_r(uid, e, b, n, r);
      })) {
    return false;
  }
  const std::string name(group);
  struct group entry {};
  std::vector<char> groupBuffer;
  if (!LookUp(entry, groupBuffer, [&name](struct group* e, char* b, size_t n, struct group** r) {
        return getgrnam_r(name.c_str(), e, b, n, r);
      })) {
    return false;
  }
  // An account's primary group is recorded in its passwd entry and need not list it as a member,
  // so it is checked separately.
  if (account.pw_gid == entry.gr_gid) return true;
  for (char** member = entry.gr_mem; member && *member; ++member) {
    if (account.pw_name && std::string_view(*member) == account.pw_name) return true;
  }
  return false;
}

bool IsAdministratorAccount(uid_t uid) {
  return uid == 0 || uid == geteuid() || IsMemberOfGroup(uid, AdministratorsGroup());
}

}  // namespace platform
