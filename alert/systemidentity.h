// Which system an alert comes from: the local computer-system object of root\QXQ (its class
// name and computer name) and the identity of its physical package.
#pragma once

#include <wbemcli.h>
#include <windows.h>

#include <string>

#include "wmi/wide_string.h"
#include "wmi/wmi_property.h"
#include "wmi/wmi_query.h"

// The computer name, trying the fully qualified DNS name, then the DNS host name, then the
// NetBIOS name. Returns 0 with the name, or a Win32 error code with the name empty.
DWORD GetLocalComputerName(CWideString& name);

// The local computer name of one indication's composition, looked up (GetLocalComputerName)
// on first use only: the identity fills of one indication share it, so the resolver is asked
// once per indication and the name is the one of the moment the indication is composed.
class CCompositionComputerName {
 public:
  // GetLocalComputerName's result and name, the same on every call.
  DWORD Get(CWideString& name);

 private:
  bool mLookedUp = false;
  DWORD mError = ERROR_SUCCESS;
  CWideString mName;
};

// The path of the QX_WinComputerSystem instance named `computerName`, below the class path
// `classPath`. Both key values are quoted, so no name can change which instance it selects.
CWideString FormatComputerSystemPath(const CWideString& classPath, const CWideString& computerName);

// The object path of the local QX_WinComputerSystem instance: the class's __PATH with the
// CreationClassName and Name keys. Fails with WBEM_E_FAILED when the class is not there
// exactly once or no computer name is found. A class whose __PATH cannot be read gives a
// success code and an empty path.
HRESULT BuildComputerSystemPath(CWideString& path);

// Writes SystemSerialNumber, SystemProductID and SystemModel from the package that the one
// QX_ComputerSystemPackage association links to the local computer system. Fails only when
// the computer-system path cannot be built or a write fails; a missing or foreign association
// or a missing package value only leaves properties unset.
HRESULT FillSystemPackageIdentity(IWbemClassObject* indication);
HRESULT FillSystemPackageIdentity(IWbemClassObject* indication, CCompositionComputerName& computerName);

// Writes SystemCreationClassName and, when a computer name is found, SystemName.
HRESULT FillSystemName(IWbemClassObject* indication);
HRESULT FillSystemName(IWbemClassObject* indication, CCompositionComputerName& computerName);
