// Security descriptors from their text form (Security Descriptor Definition Language).
#pragma once

#include "winnt.h"
#include "securitybaseapi.h"

#define SDDL_REVISION_1 1
#define SDDL_REVISION SDDL_REVISION_1

extern "C" {
// Builds one self-relative descriptor, freed with LocalFree. Revision other than
// SDDL_REVISION_1: ERROR_UNKNOWN_REVISION; malformed text: ERROR_INVALID_PARAMETER; an
// account alias or SID that names nobody: ERROR_NONE_MAPPED.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);
}
