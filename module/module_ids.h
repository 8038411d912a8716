// The module's fixed identifiers and names, shared by the class table, the registration data
// and the type library. Chosen once; never change them.
#pragma once

#include <windows.h>
#include <objbase.h>

// The application identifier, which is also the type library's identifier.
// {5D2E8A63-7C41-4B9F-8E16-0A3F9C27B4D8}
DEFINE_GUID(APPID_QXWmiDiskTEvt, 0x5D2E8A63, 0x7C41, 0x4B9F, 0x8E, 0x16, 0x0A, 0x3F, 0x9C, 0x27, 0xB4, 0xD8);
inline constexpr const GUID& LIBID_QXWmiDiskTEvt = APPID_QXWmiDiskTEvt;

inline constexpr WCHAR kAppIdText[] = TEXT("{5D2E8A63-7C41-4B9F-8E16-0A3F9C27B4D8}");
inline constexpr WCHAR kIndProvClsidText[] = TEXT("{8C7F0E51-3B2A-4D6E-9A41-5E0C2B7D1F30}");
inline constexpr WCHAR kEventConsProvClsidText[] = TEXT("{983B5F27-AFDF-49F0-8C39-447DD6CF9325}");

inline constexpr WCHAR kLogName[] = TEXT("QXWBEMServer");
inline constexpr WCHAR kLogModuleName[] = TEXT("QXWmiDiskTEvt.DLL");

// Resource identifiers.
constexpr UINT IDR_QXWMIDISKTEVT = 101;  // the application identifier's registrar script
constexpr UINT IDS_PROJNAME = 100;
