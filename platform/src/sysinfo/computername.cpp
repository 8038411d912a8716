// GetComputerNameExW over what host.cpp reads, and GetVersionExW.
#include <cstring>
#include <string>

#include "computerinfo.h"
#include "errhandlingapi.h"
#include "platform/src/sysinfo/host.h"
#include "utf.h"
#include "winerror.h"

namespace {

// What GetVersionExW reports (see there).
constexpr DWORD kUnmanifestedMajor = 6;
constexpr DWORD kUnmanifestedMinor = 2;
constexpr DWORD kUnmanifestedBuild = 9200;

std::u16string NameOf(COMPUTER_NAME_FORMAT format) {
  const platform::sysinfo::HostNames names = platform::sysinfo::ReadHostNames();
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS: {
      std::string upper = names.host.substr(0, MAX_COMPUTERNAME_LENGTH);
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      return platform::ToUtf16(upper);
    }
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: return platform::ToUtf16(names.host);
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: return platform::ToUtf16(names.domain);
    default:
      return platform::ToUtf16(names.domain.empty() ? names.host : names.host + "." + names.domain);
  }
}

}  // namespace

extern "C" BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize) {
  if (!nSize || NameType < ComputerNameNetBIOS || NameType >= ComputerNameMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string name = NameOf(NameType);
  if (!lpBuffer || *nSize < name.size() + 1) {
    *nSize = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(lpBuffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *nSize = static_cast<DWORD>(name.size());
  return TRUE;
}

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The version of the platform this one stands in for, never the Linux kernel's (whose 6.1
  // would read as Windows 7 / Server 2008 R2). Today's Windows answers a caller without a
  // compatibility manifest, as every module loaded here is, with 6.2 build 9200 whatever its
  // release; that is the answer whose behaviour this platform gives.
  info->dwMajorVersion = kUnmanifestedMajor;
  info->dwMinorVersion = kUnmanifestedMinor;
  info->dwBuildNumber = kUnmanifestedBuild;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
    ex->wServicePackMajor = 0;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = VER_NT_SERVER;
    ex->wReserved = 0;
  }
  return TRUE;
}
