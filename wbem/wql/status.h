// The WMI status codes the query engine returns.
#pragma once

#if __has_include(<wbemcli.h>)
#include <wbemcli.h>
#else
#include <winerror.h>
// Until the WMI interface header is in place; same documented values.
#define WBEM_E_FAILED ((HRESULT)0x80041001L)
#define WBEM_E_NOT_FOUND ((HRESULT)0x80041002L)
#define WBEM_E_OUT_OF_MEMORY ((HRESULT)0x80041006L)
#define WBEM_E_INVALID_PARAMETER ((HRESULT)0x80041008L)
#define WBEM_E_NOT_SUPPORTED ((HRESULT)0x8004100CL)
#define WBEM_E_INVALID_CLASS ((HRESULT)0x80041010L)
#define WBEM_E_INVALID_QUERY ((HRESULT)0x80041017L)
#define WBEM_E_INVALID_QUERY_TYPE ((HRESULT)0x80041018L)
#define WBEM_E_UNPARSABLE_QUERY ((HRESULT)0x80041058L)
#define WBEM_E_NOT_EVENT_CLASS ((HRESULT)0x80041059L)
#endif
