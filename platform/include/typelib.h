// Type libraries: what registration and IProvideClassInfo need (the library's attributes and
// its coclasses), over a library format of our own.
//
// The format is text, one declaration a line ('#' starts a comment line):
//
//   QXTYPELIB 1
//   library {F105D9FA-A9A2-4FB0-A5B8-35E0F331406A} 1.0 "QXWmiDiskTEvt" "QXWmiDiskTEvt 1.0 Type Library"
//   coclass {A40B1F08-EDA9-469D-B9E9-7E31D14CFEBE} "CQXDiskTIndProv" "QXDiskTIndProv Class" creatable IUnknown
//
// library: identifier, version major.minor (decimal), name, help string; optional `lcid N`.
// coclass: identifier, name, help string, optional `creatable`, then the interfaces it
// implements by name, the first one the default (IUnknown and IDispatch are known). Strings are
// in double quotes with \" and \\ escapes. The library is 64-bit (SYS_WIN64). A module carries
// it as resource "TYPELIB" 1 (moduleresources.h); a file of its own may hold it too.
#pragma once

#include "winnt.h"
#include "guiddef.h"
#include "wtypes.h"
#include "unknwn.h"
#include "oaidl.h"

#ifndef TYPE_E_INVDATAREAD
#define TYPE_E_INVDATAREAD ((HRESULT)0x80028018L)
#endif
#ifndef TYPE_E_UNSUPFORMAT
#define TYPE_E_UNSUPFORMAT ((HRESULT)0x80028019L)
#endif

typedef enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 } SYSKIND;

typedef enum tagREGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 } REGKIND;

typedef enum tagTYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
  TKIND_MAX = 8
} TYPEKIND;

// TYPEATTR.wTypeFlags
#define TYPEFLAG_FAPPOBJECT 0x0001
#define TYPEFLAG_FCANCREATE 0x0002
#define TYPEFLAG_FLICENSED 0x0004
#define TYPEFLAG_FHIDDEN 0x0010
#define TYPEFLAG_FCONTROL 0x0020
#define TYPEFLAG_FDUAL 0x0040
#define TYPEFLAG_FOLEAUTOMATION 0x0100

// TLIBATTR.wLibFlags
#define LIBFLAG_FRESTRICTED 0x01
#define LIBFLAG_FCONTROL 0x02
#define LIBFLAG_FHIDDEN 0x04
#define LIBFLAG_FHASDISKIMAGE 0x08

// IMPLTYPEFLAGS
#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2

typedef DWORD HREFTYPE;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR, *LPTLIBATTR;

typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
} TYPEATTR, *LPTYPEATTR;

interface ITypeLib;

interface ITypeInfo : public IUnknown {
  // Owned by the type information: give it back with ReleaseTypeAttr.
  STDMETHOD(GetTypeAttr)(TYPEATTR** ppTypeAttr) PURE;
  // For a coclass, index into the interfaces it implements; E_INVALIDARG past the end.
  STDMETHOD(GetRefTypeOfImplType)(UINT index, HREFTYPE* pRefType) PURE;
  STDMETHOD(GetImplTypeFlags)(UINT index, INT* pImplTypeFlags) PURE;
  // memid MEMBERID_NIL (-1): the type itself. Any out argument may be NULL.
  STDMETHOD(GetDocumentation)(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                              BSTR* pBstrHelpFile) PURE;
  STDMETHOD(GetContainingTypeLib)(ITypeLib** ppTLib, UINT* pIndex) PURE;
  STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* pTypeAttr) PURE;
};
typedef ITypeInfo* LPTYPEINFO;
QX_DEFINE_INTERFACE_IID(ITypeInfo, "00020401-0000-0000-C000-000000000046");

#define MEMBERID_NIL DISPID_UNKNOWN

interface ITypeLib : public IUnknown {
  STDMETHOD_(UINT, GetTypeInfoCount)() PURE;
  STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** ppTInfo) PURE;
  STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* pTKind) PURE;
  // TYPE_E_ELEMENTNOTFOUND when no type of the library has the identifier.
  STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** ppTinfo) PURE;
  // Owned by the library: give it back with ReleaseTLibAttr.
  STDMETHOD(GetLibAttr)(TLIBATTR** ppTLibAttr) PURE;
  // index -1: the library itself.
  STDMETHOD(GetDocumentation)(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                              BSTR* pBstrHelpFile) PURE;
  STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* pTLibAttr) PURE;
};
typedef ITypeLib* LPTYPELIB;
QX_DEFINE_INTERFACE_IID(ITypeLib, "00020402-0000-0000-C000-000000000046");

extern "C" {

// szFile: a library file, or a module whose resource "TYPELIB" 1 holds the library (a path
// ending in \N selects resource N). TYPE_E_CANTLOADLIBRARY when there is no such file or
// resource, TYPE_E_INVDATAREAD when the library text is malformed. REGKIND_REGISTER registers
// the library (RegisterTypeLib with szFile); REGKIND_DEFAULT does so for a library file only.
HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
HRESULT WINAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// The library registered under HKCR\TypeLib\{guid}\<maj>.<min>; TYPE_E_LIBNOTREGISTERED if none.
HRESULT WINAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);

// Writes HKCR\TypeLib\{LIBID}\<maj>.<min> (hexadecimal) = the help string (or the name),
// ...\<lcid hex>\win64 = szFullPath, ...\FLAGS = the flags in decimal, ...\HELPDIR = szHelpDir
// (the folder of szFullPath when NULL). TYPE_E_REGISTRYACCESS when the registry refuses.
HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Removes what RegisterTypeLib wrote for that locale and system kind, and the version and
// library keys once nothing else is left in them. TYPE_E_REGISTRYACCESS when the library is
// not registered so.
HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

}  // extern "C"
