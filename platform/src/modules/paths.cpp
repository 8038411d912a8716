// Module file names: Windows paths of this machine's drives to files under the machine root
// and back. Components that exist are matched without regard to case, as Windows does.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "machine.h"
#include "platform/src/modules/loader.h"
#include "utf.h"
#include "winerror.h"

namespace platform::modules {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The entry of `dir` whose name equals `name` without regard to (ASCII) case; `name` itself
// when there is none.
std::string MatchEntry(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::stat((dir + "/" + name).c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string ModuleFileFromWindowsPath(std::u16string_view path, DWORD* error) {
  *error = 0;
  if (path.substr(0, 4) == u"\\\\?\\") path.remove_prefix(4);
  if (path.empty()) {
    *error = ERROR_MOD_NOT_FOUND;
    return {};
  }
  if (path[0] == u'/') return ToUtf8(path);
  const bool drive = path.size() >= 2 && path[1] == u':' &&
                     ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
  if (!drive) {
    if (IsSeparator(path[0])) {  // UNC or a drive-relative root: not on this machine
      *error = ERROR_BAD_PATHNAME;
      return {};
    }
    std::string relative = ToUtf8(path);
    for (char& c : relative)
      if (c == '\\') c = '/';
    return relative;
  }
  std::string out = MachineRoot() + "/" + static_cast<char>(path[0] & ~0x20);
  std::vector<std::string> parts;
  size_t i = 2;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > i) {
      std::string part = ToUtf8(path.substr(i, end - i));
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (part != ".") {
        parts.push_back(std::move(part));
      }
    }
    i = end;
  }
  for (const auto& part : parts) out += "/" + MatchEntry(out, part);
  return out;
}

std::u16string WindowsPathOfFile(const std::string& posixPath) {
  const std::string& root = MachineRoot();
  if (posixPath.size() > root.size() + 2 && posixPath.compare(0, root.size(), root) == 0 &&
      posixPath[root.size()] == '/' && posixPath[root.size() + 1] >= 'A' && posixPath[root.size() + 1] <= 'Z' &&
      (posixPath.size() == root.size() + 2 || posixPath[root.size() + 2] == '/')) {
    std::u16string out(1, static_cast<char16_t>(posixPath[root.size() + 1]));
    out += u":\\";
    std::u16string rest = ToUtf16(posixPath.substr(std::min(posixPath.size(), root.size() + 3)));
    for (char16_t& c : rest)
      if (c == u'/') c = u'\\';
    return out + rest;
  }
  return ToUtf16(posixPath);
}

}  // namespace platform::modules
