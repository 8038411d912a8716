// The machine's identity: its names (GetComputerNameExW) and the operating system version
// (GetVersionExW), read from this machine.
#pragma once

#include "winnt.h"

typedef enum _COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
  ComputerNameMax = 8
} COMPUTER_NAME_FORMAT;

#define MAX_COMPUTERNAME_LENGTH 15

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

extern "C" {

// NetBIOS forms: the host name's first label in upper case, at most 15 characters. DNS host
// name: the first label as configured; domain: the rest of the fully qualified name the
// resolver gives (may be empty); fully qualified: host "." domain, or the host alone.
// *nSize: in, the buffer's size in characters with the terminator; out, the length without
// it. Too small (or a NULL buffer): FALSE, ERROR_MORE_DATA, *nSize = the size needed with the
// terminator. Other formats: ERROR_INVALID_PARAMETER.
BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize);

// The running kernel's release as major.minor.build (6.1.0 from "6.1.0-18-amd64"), platform
// VER_PLATFORM_WIN32_NT, no service pack; the extended form reports VER_NT_SERVER.
// dwOSVersionInfoSize must be sizeof(OSVERSIONINFOW) or sizeof(OSVERSIONINFOEXW); otherwise
// FALSE with ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

}  // extern "C"
