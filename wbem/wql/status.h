// The status codes the query engine reports are WMI's own (WBEM_E_INVALID_QUERY,
// WBEM_E_UNPARSABLE_QUERY, WBEM_E_INVALID_CLASS, ...), with their documented values, so a
// client sees the same code from this engine as from Windows.
#pragma once

#include <wbemcli.h>
