// Who may subscribe to disk threshold indications. They carry the machine's identity,
// serial numbers and network addresses, so a permanent subscription is accepted only from a
// creator that is LocalSystem or the Administrators group; everything else is refused.
#pragma once

#include "wmi/wmi_platform.h"

// The verdict on a subscriber's SID as WMI hands it to AccessCheck: WBEM_S_NO_ERROR for
// S-1-5-18 (LocalSystem) and S-1-5-32-544 (Administrators); WBEM_E_ACCESS_DENIED for any
// other well-formed SID; WBEM_E_INVALID_PARAMETER when `lSidLength` bytes at `pSid` are not
// one well-formed SID (revision 1, at most 15 subauthorities, the length exactly its size).
// A null `pSid` is a temporary consumer: WMI gives no SID then, the subscriber runs in this
// process under the service's own identity, and it is allowed.
HRESULT CheckSubscriberSid(LONG lSidLength, const BYTE* pSid) noexcept;
