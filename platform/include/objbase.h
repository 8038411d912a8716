// COM: the runtime functions plus the interfaces every COM program uses.
#pragma once

#include "winnt.h"
#include "guiddef.h"
#include "winerror.h"
#include "wtypes.h"
#include "unknwn.h"
#include "combaseapi.h"

// Process-wide table of interface pointers, identified by cookie (CLSID_StdGlobalInterfaceTable).
interface IGlobalInterfaceTable : public IUnknown {
  STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) PURE;
  STDMETHOD(RevokeInterfaceFromGlobal)(DWORD dwCookie) PURE;
  STDMETHOD(GetInterfaceFromGlobal)(DWORD dwCookie, REFIID riid, void** ppv) PURE;
};
QX_DEFINE_INTERFACE_IID(IGlobalInterfaceTable, "00000146-0000-0000-C000-000000000046");
DEFINE_GUID(CLSID_StdGlobalInterfaceTable, 0x00000323, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
