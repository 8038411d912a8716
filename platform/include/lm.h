// LAN Manager account functions: the members of a local group, and the buffers these
// functions allocate.
#pragma once

#include "securitybaseapi.h"
#include "winnt.h"

typedef DWORD NET_API_STATUS;

#define NERR_Success 0
#define NERR_GroupNotFound 2220L
#define NERR_InvalidComputer 2351L
#define MAX_PREFERRED_LENGTH ((DWORD)-1)

typedef struct _LOCALGROUP_MEMBERS_INFO_0 {
  PSID lgrmi0_sid;
} LOCALGROUP_MEMBERS_INFO_0, *PLOCALGROUP_MEMBERS_INFO_0, *LPLOCALGROUP_MEMBERS_INFO_0;

extern "C" {
// The members of the local group `localgroupname` on this machine (`servername` null or
// empty; another machine: NERR_InvalidComputer), at level 0 (their SIDs; another level:
// ERROR_INVALID_LEVEL). The one buffer holds the array and the SIDs, to be freed with
// NetApiBufferFree. All members come in one call: *totalentries == *entriesread, and
// `prefmaxlen` and `resumehandle` are accepted and not used.
//
// On this platform the group "Administrators" holds root and the members of the POSIX group
// named by the value AdministratorsGroup (REG_SZ) of HKEY_LOCAL_MACHINE\SOFTWARE\wmihost\Accounts,
// "sudo" when the value is not set; any other name: NERR_GroupNotFound.
NET_API_STATUS WINAPI NetLocalGroupGetMembers(LPCWSTR servername, LPCWSTR localgroupname, DWORD level,
                                              LPBYTE* bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                              LPDWORD totalentries, PDWORD_PTR resumehandle);
NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer);
}
