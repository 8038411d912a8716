// What an alert means: its row of QX_ErrorMetadataForAlertIndication in root\QXQ.
#pragma once

#include <wbemcli.h>
#include <windows.h>

#include <string>

// Copies description, alert type, severity, probable cause, recommended actions, summary and
// event category from the one metadata row keyed (errorId1, errorId2) into the indication.
// No row or more than one row fails with WBEM_E_FAILED and writes nothing; a failed write
// fails with WBEM_E_FAILED; a row value that is missing, NULL or of another type is skipped.
// Returns the result of the last write, or the query's success code when nothing was written.
HRESULT FillErrorMetadata(IWbemClassObject* indication, LPCWSTR errorId1, LPCWSTR errorId2);
