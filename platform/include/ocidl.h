// IProvideClassInfo: an object's way of naming its coclass's type information.
#pragma once

#include "unknwn.h"
#include "typelib.h"

interface IProvideClassInfo : public IUnknown {
  // The coclass's type information, with a reference for the caller; E_POINTER for NULL.
  STDMETHOD(GetClassInfo)(ITypeInfo** ppTI) PURE;
};
typedef IProvideClassInfo* LPPROVIDECLASSINFO;
QX_DEFINE_INTERFACE_IID(IProvideClassInfo, "B196B283-BAB4-101A-B69C-00AA00341D07");
