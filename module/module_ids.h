// The module's fixed identifiers and names, shared by the class table, the registration data
// and the type library. Chosen once; never change them.
#pragma once

#include <windows.h>
#include <objbase.h>

// The application identifier, which is also the type library's identifier.
// {F105D9FA-A9A2-4FB0-A5B8-35E0F331406A}
DEFINE_GUID(APPID_QXWmiDiskTEvt, 0xF105D9FA, 0xA9A2, 0x4FB0, 0xA5, 0xB8, 0x35, 0xE0, 0xF3, 0x31, 0x40, 0x6A);
inline constexpr const GUID& LIBID_QXWmiDiskTEvt = APPID_QXWmiDiskTEvt;

inline constexpr WCHAR kAppIdText[] = TEXT("{F105D9FA-A9A2-4FB0-A5B8-35E0F331406A}");
// The class identifiers as registry text: plain literals, so registration rows and the type
// library text are concatenated from them.
#define QX_INDPROV_CLSID_TEXT "{A40B1F08-EDA9-469D-B9E9-7E31D14CFEBE}"
#define QX_EVENTCONSPROV_CLSID_TEXT "{983B5F27-AFDF-49F0-8C39-447DD6CF9325}"

inline constexpr WCHAR kLogName[] = TEXT("QXWBEMServer");
inline constexpr WCHAR kLogModuleName[] = TEXT("QXWmiDiskTEvt.DLL");

// Resource identifiers.
constexpr UINT IDR_QXWMIDISKTEVT = 101;  // the application identifier's registrar script
constexpr UINT IDS_PROJNAME = 100;
