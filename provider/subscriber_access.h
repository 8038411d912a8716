// Who may subscribe to disk threshold indications. They carry the machine's identity,
// serial numbers and network addresses, so only the system, the service itself and the
// machine's administrators may receive them; everyone else is refused.
#pragma once

#include "wmi/wmi_platform.h"

// The verdict on a subscriber's SID as WMI hands it to AccessCheck: the SID of the account
// that created a permanent subscription, or of the caller of a temporary one. WBEM_S_NO_ERROR
// for S-1-5-18 (LocalSystem), S-1-5-32-544 (the Administrators group itself), the account
// this process runs as, and every member of the local group Administrators;
// WBEM_E_ACCESS_DENIED for any other well-formed SID, and when the members cannot be read;
// WBEM_E_INVALID_PARAMETER when `lSidLength` bytes at `pSid` are not one well-formed SID
// (revision 1, at most 15 subauthorities, the length exactly its size).
// A null `pSid` stands for the calling thread's own token, as for a temporary consumer whose
// caller WMI impersonates: that token's account is judged the same way.
HRESULT CheckSubscriberSid(LONG lSidLength, const BYTE* pSid) noexcept;
